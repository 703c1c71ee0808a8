// The page for members who use the keyboard, forced colours, more contrast
// or a larger default text size.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { ANSWERS, CATEGORIES, fillJoin, fillSignin, openPage, startBrowser } from './harness.mjs';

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

// What the member sees in the page as it is now, measured against WCAG's
// contrast ratio: every visible text (and the text of every field) against
// the colours behind it, every drawn border against the background of the
// box around it, each switch's knob against its track. Backgrounds are
// composed from the element up to the first opaque one, over white.
function measureContrast() {
  const rgba = (text) => {
    const m = text.match(/rgba?\(([^)]+)\)/);
    if (!m) return null;
    const [r, g, b, a = 1] = m[1].split(/[,\s/]+/).filter(Boolean).map(Number);
    return [r, g, b, a];
  };
  const over = ([r, g, b, a], [br, bgG, bb]) => [r * a + br * (1 - a), g * a + bgG * (1 - a), b * a + bb * (1 - a), 1];
  const luminance = (c) => {
    const [r, g, b] = c.slice(0, 3).map((v) => {
      const s = v / 255;
      return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const ratio = (a, b) => {
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return Math.round(((hi + 0.05) / (lo + 0.05)) * 100) / 100;
  };
  const backgroundOf = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const c = rgba(getComputedStyle(e).backgroundColor);
      if (c && c[3] > 0) layers.push(c);
      if (c && c[3] === 1) break;
    }
    return layers.reverse().reduce((under, layer) => over(layer, under), [255, 255, 255, 1]);
  };
  const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility === 'visible'
    && !el.closest('.visually-hidden');
  const name = (el) => (el.id ? '#' + el.id
    : `${[el.tagName.toLowerCase(), ...el.classList].join('.')} in ${el.parentElement.closest('[id]') ? '#' + el.parentElement.closest('[id]').id : 'the page'}`);

  const texts = [];
  const borders = [];
  const knobs = [];
  for (const el of document.querySelectorAll('body *')) {
    if (!shown(el)) continue;
    const style = getComputedStyle(el);
    const ownText = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
    if (ownText || el.matches('input:not([type=checkbox]), select')) {
      const back = backgroundOf(el);
      texts.push({ el: name(el), ratio: ratio(over(rgba(style.color), back), back) });
    }
    for (const side of ['Top', 'Right', 'Bottom', 'Left']) {
      if (style[`border${side}Style`] === 'none' || parseFloat(style[`border${side}Width`]) === 0) continue;
      const back = backgroundOf(el.parentElement);
      borders.push({ el: `${name(el)} ${side.toLowerCase()}`, ratio: ratio(over(rgba(style[`border${side}Color`]), back), back) });
    }
    if (el.matches('[role=switch]')) {
      const knob = rgba(style.backgroundImage);
      knobs.push({ el: name(el), checked: el.checked, ratio: ratio(knob, over(rgba(style.backgroundColor), backgroundOf(el.parentElement))) });
    }
  }
  return { texts, borders, knobs };
}

// Every control the member can reach with Tab, with the ratio of its focus
// ring against the background around the control.
async function focusRings(page) {
  const rings = [];
  for (let i = 0; i < 80; i += 1) {
    await page.keyboard.press('Tab');
    const ring = await page.evaluate(() => {
      const el = document.activeElement;
      const s = getComputedStyle(el);
      return { el: el === document.body ? '' : el.id, style: s.outlineStyle, width: parseFloat(s.outlineWidth), color: s.outlineColor };
    });
    if (rings.some((r) => r.el === ring.el)) break;
    // Between the last control and the first, the focus leaves the page.
    if (ring.el) rings.push(ring);
  }
  return page.evaluate((list) => {
    const rgb = (t) => t.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);
    const lum = (c) => c.map((v) => v / 255).map((s) => (s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4))
      .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
    const opaqueBehind = (el) => {
      for (let e = el; e; e = e.parentElement) {
        const c = getComputedStyle(e).backgroundColor;
        if (!/rgba\(.*,\s*0\)$/.test(c) && c !== 'transparent') return rgb(c);
      }
      return [255, 255, 255];
    };
    return list.map((r) => {
      const [hi, lo] = [lum(rgb(r.color)), lum(opaqueBehind(document.getElementById(r.el).parentElement))].sort((x, y) => y - x);
      return { ...r, ratio: Math.round(((hi + 0.05) / (lo + 0.05)) * 100) / 100 };
    });
  }, rings);
}

describe('more contrast', () => {
  const TEXT_MIN = 7;
  const UI_MIN = 4.5;
  const below = (list, min) => list.filter((m) => !(m.ratio >= min)).map((m) => `${m.el}: ${m.ratio}`);
  const check = (what, measured) => {
    assert.ok(measured.texts.length > 5, `${what}: texts measured`);
    assert.deepEqual(below(measured.texts, TEXT_MIN), [], `${what}: texts under ${TEXT_MIN}:1`);
    assert.deepEqual(below(measured.borders, UI_MIN), [], `${what}: borders under ${UI_MIN}:1`);
    assert.deepEqual(below(measured.knobs, UI_MIN), [], `${what}: switch knobs under ${UI_MIN}:1 against their track`);
  };

  const states = [
    {
      name: 'the join form with its fields marked, a switch on and a switch off',
      plan: {},
      async reach(page) {
        await fillJoin(page, { email: 'member@', year: '18', on: ['Internet'] });
        await page.locator('#join-submit').click();
        await page.locator('#join-message.is-shown').waitFor();
        return ['#join-email-error', '#join-year-error', '#join-message'];
      },
    },
    {
      name: 'the join form with a failed answer and its details open',
      plan: { submit_registration: [ANSWERS.serverDown] },
      async reach(page) {
        await fillJoin(page);
        await page.locator('#join-submit').click();
        await page.locator('#join-message.is-shown').waitFor();
        await page.locator('#join-message summary').click();
        return ['#join-message', '.form-message-detail'];
      },
    },
    {
      name: 'the join form while the agent works on it',
      plan: { submit_registration: [{ hold: true, ...ANSWERS.registered }] },
      async reach(page) {
        await fillJoin(page);
        await page.locator('#join-submit').click();
        await page.locator('#join-progress.is-running').waitFor();
        return ['#join-progress', '#join-submit:disabled'];
      },
    },
    {
      name: 'the sign-in form after a refused password',
      plan: { submit_login: [ANSWERS.invalidCredentials] },
      async reach(page) {
        await fillSignin(page, 'member@example.com', 'wrong password');
        await page.locator('#signin-submit').click();
        await page.locator('#signin-message.is-shown').waitFor();
        return ['#signin-message', '#tab-signin[aria-pressed=true]'];
      },
    },
    {
      name: 'the join form with the note for an account without a password',
      plan: { submit_login: [ANSWERS.legacy] },
      async reach(page) {
        await fillSignin(page, 'old.member@example.com', 'anything');
        await page.locator('#signin-submit').click();
        await page.locator('#join-note').waitFor();
        return ['#join-note'];
      },
    },
    {
      name: 'the success screen',
      plan: { submit_registration: [ANSWERS.registered] },
      async reach(page) {
        await fillJoin(page);
        await page.locator('#join-submit').click();
        await page.locator('#done').waitFor();
        return ['#done-heading', '#close-button'];
      },
    },
  ];
  for (const state of states) {
    test(`reaches the ratios aimed at in ${state.name}`, async () => {
      const view = await openPage(browser, state.plan);
      try {
        const { page } = view;
        await page.emulateMedia({ contrast: 'more' });
        assert.equal(await page.evaluate(() => matchMedia('(prefers-contrast: more)').matches), true);
        const present = await state.reach(page);
        for (const selector of present) assert.equal(await page.locator(selector).first().isVisible(), true, selector);
        check(state.name, await page.evaluate(measureContrast));
      } finally {
        await view.close();
      }
    });
  }

  test('gives every control reached with Tab a focus ring that stands out from what is around it', async () => {
    const view = await openPage(browser, {});
    try {
      const { page } = view;
      await page.emulateMedia({ contrast: 'more' });
      for (const panel of ['join', 'signin']) {
        await page.locator(`#tab-${panel}`).click();
        const rings = await focusRings(page);
        assert.ok(rings.length > (panel === 'join' ? 15 : 5), `${panel}: ${rings.map((r) => r.el)}`);
        const weak = rings.filter((r) => r.style === 'none' || r.width < 2 || r.ratio < UI_MIN);
        assert.deepEqual(weak, [], `${panel}: focus rings too thin or too faint`);
      }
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
