// The page for members who use the keyboard, forced colours or a larger
// default text size.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { CATEGORIES, openPage, startBrowser } from './harness.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

// The ids of the controls the member can use in the panel shown now.
const usableControls = (page) => page.evaluate(() =>
  [...document.querySelectorAll('button, input, select, textarea, summary, a[href]')]
    .filter((el) => !el.disabled && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden')
    .map((el) => el.id));

// Presses the key until the focus comes back round; gives the ids met in
// order, the round starting at `first`.
async function walk(page, key, first) {
  const met = [];
  for (let i = 0; i < 80; i += 1) {
    await page.keyboard.press(key);
    const id = await page.evaluate(() => (document.activeElement === document.body ? '' : document.activeElement.id));
    if (id && met.includes(id)) break;
    if (id) met.push(id);
  }
  const start = Math.max(0, met.indexOf(first));
  return [...met.slice(start), ...met.slice(0, start)];
}

describe('the keyboard', () => {
  for (const panel of ['join', 'signin']) {
    test(`reaches every control of the ${panel} panel with Tab, and with Shift+Tab in the reverse order`, async () => {
      const view = await openPage(browser, {});
      try {
        const { page } = view;
        await page.locator(`#tab-${panel}`).click();
        const controls = await usableControls(page);
        assert.ok(controls.includes('tab-join') && controls.includes('tab-signin'));
        const forward = await walk(page, 'Tab', controls[0]);
        assert.deepEqual([...forward].sort(), [...controls].sort());
        assert.deepEqual(forward, controls, 'Tab follows the order of the page');
        const backward = await walk(page, 'Shift+Tab', controls.at(-1));
        assert.deepEqual(backward, [...controls].reverse());
      } finally {
        await view.close();
      }
    });
  }

  test('tells which way in is chosen, and Enter or Space on the other switches to it', async () => {
    const view = await openPage(browser, {});
    try {
      const { page } = view;
      const pressed = () => page.evaluate(() => ['tab-join', 'tab-signin'].map((id) => document.getElementById(id).getAttribute('aria-pressed')));
      assert.deepEqual(await pressed(), ['true', 'false']);
      await page.locator('#tab-signin').focus();
      await page.keyboard.press('Enter');
      assert.deepEqual(await pressed(), ['false', 'true']);
      assert.equal(await page.locator('#panel-signin').isVisible(), true);
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Space');
      assert.deepEqual(await pressed(), ['true', 'false']);
      assert.equal(await page.locator('#panel-join').isVisible(), true);
      assert.equal(await page.locator('#panel-signin').isVisible(), false);
    } finally {
      await view.close();
    }
  });
});

describe('forced colours', () => {
  test('draw every research-area switch with a border in system colours and show its state in words', async () => {
    const view = await openPage(browser, {});
    try {
      const { page } = view;
      await page.emulateMedia({ forcedColors: 'active' });
      assert.equal(await page.evaluate(() => matchMedia('(forced-colors: active)').matches), true);
      await page.getByRole('switch', { name: 'Internet' }).check();
      const looks = await page.evaluate((categories) => categories.map((c) => {
        const input = document.getElementById(`share-${c}`);
        const state = document.getElementById(`share-${c}-state`);
        const s = getComputedStyle(input);
        const box = state.getBoundingClientRect();
        return {
          c,
          checked: input.checked,
          border: s.borderTopStyle !== 'none' && parseFloat(s.borderTopWidth) >= 1,
          fill: s.backgroundColor,
          words: state.textContent,
          wordsShown: box.width > 0 && box.height > 0 && getComputedStyle(state).visibility === 'visible',
        };
      }), CATEGORIES);
      for (const look of looks) {
        assert.ok(look.border, `${look.c} has a visible outline`);
        assert.ok(look.wordsShown, `${look.c} shows its state`);
        assert.equal(look.words, look.checked ? 'On' : 'Off');
      }
      const on = looks.find((l) => l.checked);
      const off = looks.find((l) => !l.checked);
      assert.notEqual(on.fill, off.fill, 'on and off differ in more than the knob\'s place');
    } finally {
      await view.close();
    }
  });
});

describe('the default text size', () => {
  test('sets the size of every text, and a larger one still fits the window without sideways scrolling', async () => {
    const view = await openPage(browser, {});
    try {
      const { page } = view;
      const selectors = ['body', '.lead', '#join-email', 'label[for="join-email"]', '.group legend', '.field-hint', '.masthead-name', '#join-submit', '#tab-signin'];
      const sizes = () => page.evaluate((list) => list.map((s) => parseFloat(getComputedStyle(document.querySelector(s)).fontSize)), selectors);
      const normal = await sizes();
      const cdp = await view.context.newCDPSession(page);
      await cdp.send('Page.setFontSizes', { fontSizes: { standard: 24, fixed: 20 } });
      const larger = await sizes();
      selectors.forEach((s, i) => assert.ok(Math.abs(larger[i] - normal[i] * 1.5) < 0.6, `${s}: ${normal[i]}px became ${larger[i]}px`));
      for (const panel of ['join', 'signin']) {
        await page.locator(`#tab-${panel}`).click();
        const widths = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
        assert.ok(widths[0] <= widths[1], `the ${panel} panel is ${widths[0]} wide in a ${widths[1]} window`);
      }
    } finally {
      await view.close();
    }
  });
});
