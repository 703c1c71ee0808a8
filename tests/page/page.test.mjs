// The page as a whole: nothing remote ever loads, the join form can be
// completed with the keyboard alone, every control is labelled, and the
// layout holds from a narrow to a wide window.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { ANSWERS, UI_URL_PREFIX, fillJoin, openPage, startBrowser } from './harness.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

describe('the content security policy', () => {
  test('allows only the page\'s own files and nothing inline or remote', async () => {
    const view = await openPage(browser, {});
    try {
      const content = await view.page.locator('meta[http-equiv="Content-Security-Policy"]').getAttribute('content');
      const policy = Object.fromEntries(content.split(';').map((d) => d.trim().split(/\s+/)).filter((d) => d[0]).map(([k, ...v]) => [k, v]));
      assert.deepEqual(policy['default-src'], ["'none'"]);
      assert.deepEqual(policy['script-src'], ["'self'"]);
      assert.deepEqual(policy['style-src'], ["'self'"]);
      assert.deepEqual(policy['img-src'], ["'self'", 'data:']);
      assert.deepEqual(policy['connect-src'], ["'none'"]);
      assert.deepEqual(policy['form-action'], ["'none'"]);
      for (const [directive, sources] of Object.entries(policy)) {
        for (const source of sources) {
          assert.ok(["'none'", "'self'", 'data:'].includes(source), `${directive} allows ${source}`);
        }
      }
    } finally {
      await view.close();
    }
  });

  test('a whole registration loads nothing but files of the ui directory', async () => {
    const view = await openPage(browser, { submit_registration: [ANSWERS.registered], close_window: [ANSWERS.closed] });
    try {
      const { page } = view;
      await fillJoin(page, { year: '1990', country: 'FR' });
      await page.locator('#join-submit').click();
      await page.locator('#done').waitFor();
      await page.locator('#close-button').click();
      await page.locator('#close-button:disabled').waitFor();
      assert.deepEqual(view.foreign, []);
      for (const url of view.requests) assert.ok(url.startsWith(UI_URL_PREFIX), url);
      const loaded = view.requests.map((u) => u.slice(UI_URL_PREFIX.length));
      for (const own of ['registration.html', 'registration.css', 'registration.js', 'assets/zolvane-icon.svg']) {
        assert.ok(loaded.includes(own), `${own} was loaded`);
      }
      assert.equal(await page.locator('.masthead').evaluate((el) => getComputedStyle(el).backgroundColor), 'rgb(15, 107, 100)');
      assert.deepEqual(view.pageErrors, []);
    } finally {
      await view.close();
    }
  });

  test('refuses remote images, styles and connections and inline script, so none reaches the network', async () => {
    const view = await openPage(browser, {});
    try {
      const { page } = view;
      const expected = ['connect-src', 'img-src', 'script-src-elem', 'style-src-elem'];
      const outcome = await page.evaluate(async (expected) => {
        const violations = [];
        // The reports come as events some time after each refusal: wait for
        // all four (a missing one fails the test after a long bound).
        let allReported;
        const reported = new Promise((resolve) => { allReported = resolve; });
        document.addEventListener('securitypolicyviolation', (e) => {
          violations.push([e.effectiveDirective, e.blockedURI]);
          if (expected.every((d) => violations.some(([v]) => v === d))) allReported();
        });
        const img = new Image();
        img.src = 'https://example.com/pixel.png';
        document.body.append(img);
        const link = Object.assign(document.createElement('link'), { rel: 'stylesheet', href: 'https://example.com/x.css' });
        document.head.append(link);
        const inline = document.createElement('script');
        inline.textContent = 'window.__inlineRan = true;';
        document.body.append(inline);
        let fetched = 'no error';
        try {
          await fetch('https://example.com/collect', { method: 'POST', body: 'x' });
        } catch (e) {
          fetched = e.name;
        }
        await Promise.race([reported, new Promise((r) => setTimeout(r, 60_000))]);
        return { violations, fetched, inlineRan: window.__inlineRan === true };
      }, expected);
      const directives = outcome.violations.map(([d]) => d).sort();
      assert.deepEqual(directives, expected);
      assert.equal(outcome.fetched, 'TypeError');
      assert.equal(outcome.inlineRan, false);
      assert.deepEqual(view.foreign, []);
    } finally {
      await view.close();
    }
  });
});

describe('keyboard-only use', () => {
  test('the join form can be completed, submitted and the window closed without a pointer, with the focus always visible', async () => {
    const view = await openPage(browser, { submit_registration: [ANSWERS.registered], close_window: [ANSWERS.closed] });
    try {
      const { page } = view;
      const focus = () => page.evaluate(() => {
        const el = document.activeElement;
        const style = getComputedStyle(el);
        return { id: el.id, outline: style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2 };
      });
      const step = async (key, expectedId, typed) => {
        await page.keyboard.press(key);
        const now = await focus();
        assert.equal(now.id, expectedId, `after ${key} the focus is on ${expectedId}`);
        assert.ok(now.outline, `${expectedId} shows a focus ring`);
        if (typed !== undefined) await page.keyboard.type(typed);
      };

      await step('Tab', 'tab-join');
      await step('Tab', 'tab-signin');
      await page.keyboard.press('Enter');
      assert.equal(await page.locator('#panel-signin').isVisible(), true);
      await step('Shift+Tab', 'tab-join');
      await page.keyboard.press('Space');
      assert.equal(await page.locator('#panel-join').isVisible(), true);
      assert.equal(await page.locator('#panel-signin').isVisible(), false);
      await step('Tab', 'tab-signin');
      await step('Tab', 'join-email', 'keys@example.com');
      await step('Tab', 'join-password', 'typed only');
      await step('Tab', 'join-password-confirm', 'typed only');
      await step('Tab', 'join-show-password');
      await step('Tab', 'join-year', '1975');
      await step('Tab', 'join-gender', 'Non');
      await step('Tab', 'join-country', 'Portugal');
      await step('Tab', 'join-postcode', '1000-001');
      await step('Tab', 'share-automotive');
      await step('Tab', 'share-internet');
      await page.keyboard.press('Space');
      await step('Tab', 'share-medical');
      await step('Tab', 'share-retail');
      await page.keyboard.press('Space');
      await step('Tab', 'share-entertainment');
      await step('Tab', 'join-consent');
      await page.keyboard.press('Space');
      await step('Tab', 'join-submit');
      await page.keyboard.press('Enter');
      await page.locator('#done').waitFor();
      assert.equal((await focus()).id, 'done');
      await step('Tab', 'close-button');
      await page.keyboard.press('Enter');
      await page.locator('#close-button:disabled').waitFor();

      const calls = await view.calls();
      assert.deepEqual(calls.map((c) => c.method), ['submit_registration', 'close_window']);
      const [form] = calls[0].args;
      assert.deepEqual(
        { ...form, uid: undefined },
        {
          uid: undefined,
          email: 'keys@example.com',
          password: 'typed only',
          data_sharing: { automotive: false, internet: true, medical: false, retail: true, entertainment: false },
          year_of_birth: 1975,
          gender: 'non_binary',
          country: 'PT',
          postcode: '1000-001',
        });
    } finally {
      await view.close();
    }
  });
});

describe('labels and layout', () => {
  test('every control has a label and every description it points to exists', async () => {
    const view = await openPage(browser, {});
    try {
      const problems = await view.page.evaluate(() => {
        const found = [];
        for (const el of document.querySelectorAll('input, select, textarea')) {
          if (!el.labels || el.labels.length === 0 || !el.labels[0].textContent.trim()) found.push(`${el.id} has no label`);
          for (const id of (el.getAttribute('aria-describedby') || '').split(/\s+/).filter(Boolean)) {
            if (!document.getElementById(id)) found.push(`${el.id} points to missing ${id}`);
          }
        }
        for (const el of document.querySelectorAll('[role="switch"]')) {
          const note = document.getElementById(el.getAttribute('aria-describedby'));
          if (!note || !note.textContent.trim()) found.push(`${el.id} has no explanation`);
        }
        for (const img of document.querySelectorAll('img')) {
          if (!img.hasAttribute('alt')) found.push(`${img.src} has no alt`);
          if (!img.complete || img.naturalWidth === 0) found.push(`${img.src} did not load`);
        }
        return found;
      });
      assert.deepEqual(problems, []);
      assert.equal(await view.page.locator('[role="switch"]').count(), 5);
    } finally {
      await view.close();
    }
  });

  const sizes = [
    { width: 360, height: 700, stacked: true },
    { width: 820, height: 900, stacked: false },
    { width: 1600, height: 1000, stacked: false },
  ];
  for (const size of sizes) {
    for (const panel of ['join', 'signin']) {
      test(`at ${size.width} x ${size.height} nothing spills sideways in the ${panel} panel${panel === 'join' ? ` and paired fields ${size.stacked ? 'stack' : 'sit side by side'}` : ''}`, async () => {
        const view = await openPage(browser, {}, { viewport: { width: size.width, height: size.height } });
        try {
          const { page } = view;
          if (panel === 'signin') await page.locator('#tab-signin').click();
          const layout = await page.evaluate((shown) => {
            const box = (id) => document.getElementById(id).getBoundingClientRect();
            const wide = [...document.querySelectorAll('#main *')].filter((el) => {
              const r = el.getBoundingClientRect();
              return r.width > 0 && (r.right > document.documentElement.clientWidth + 0.5 || r.left < -0.5);
            }).map((el) => el.id || el.className || el.tagName);
            return {
              scroll: document.documentElement.scrollWidth,
              client: document.documentElement.clientWidth,
              wide,
              password: box(`${shown}-password`),
              confirm: box('join-password-confirm'),
              email: box(`${shown}-email`),
              choice: box(`tab-${shown}`),
            };
          }, panel);
          assert.ok(layout.scroll <= layout.client, `page is ${layout.scroll} wide in a ${layout.client} window`);
          assert.deepEqual(layout.wide, []);
          if (panel === 'join' && size.stacked) {
            assert.ok(layout.confirm.top >= layout.password.bottom, 'the confirmation is below the password');
          } else if (panel === 'join') {
            assert.equal(Math.round(layout.confirm.top), Math.round(layout.password.top));
            assert.ok(layout.confirm.left >= layout.password.right);
          }
          assert.ok(layout.email.width >= 240, 'the e-mail field stays usable');
          assert.ok(layout.email.bottom <= size.height, 'the e-mail field shows without scrolling');
          assert.ok(layout.choice.height >= 44, 'the form switch is a comfortable target');
        } finally {
          await view.close();
        }
      });
    }
  }
});
