// What the page tells a member before they agree, checked against what the
// agent does: the same account of it and the same consent box on both ways
// in, the redaction rules the README promises, and research areas that
// stay off until the member chooses them.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { CATEGORIES, UI_DIR, fillSignin, openPage, startBrowser, text } from './harness.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

// The words the README promises make a parameter's value replaced, written
// out as a member reads them. The agent's redaction is held to the same list
// by tests/unit/history/redaction_promise_test.cpp; reading the list back
// from the agent's source here would let a word vanish from both at once.
const PROMISED_SENSITIVE_WORDS = [
  'email', 'name', 'phone', 'address', 'zip', 'postal', 'dob', 'birthdate', 'birth_date', 'ssn', 'password',
  'passwd', 'pwd', 'token', 'apikey', 'api_key', 'session', 'uid', 'userid', 'user_id', 'card_number',
  'credit_card', 'cvv',
];

const disclosure = (page, panel) => page.locator(`#panel-${panel} .consent-list`).evaluate((el) => el.innerText.trim());

describe('the account of what is collected', () => {
  test('is the same on the join and the sign-in panel, each time right above its own consent box', async () => {
    const view = await openPage(browser, {});
    try {
      const { page } = view;
      const join = await disclosure(page, 'join');
      await page.locator('#tab-signin').click();
      const signin = await disclosure(page, 'signin');
      assert.ok(join.length > 1000, 'the join panel has the whole account');
      assert.equal(signin, join);
      for (const panel of ['join', 'signin']) {
        const consent = page.locator(`#${panel}-consent`);
        const list = await page.locator(`#panel-${panel} .consent-list`).getAttribute('id');
        assert.ok((await consent.getAttribute('aria-describedby')).split(' ').includes(list),
          `the ${panel} consent box is described by the account`);
        assert.equal(await consent.isChecked(), false, `the ${panel} consent box starts unticked`);
      }
      assert.equal(await page.locator('#panel-signin .consent-list').isVisible(), true);
    } finally {
      await view.close();
    }
  });

  // Each claim, and what it must say, from the agent's behaviour.
  const claims = [
    // tests/e2e/once_e2e_test.cpp holds this word to the bodies the agent sends.
    { what: 'the device class sent, not the operating system', says: /the device class \W?desktop\W? \(the same on every operating system\)/ },
    { what: 'the first upload sends the existing history', says: /first upload after you join sends all the history your browsers hold now, not only new visits/ },
    { what: 'how much history browsers keep', says: /Chrome keeps about three months of history, Firefox can keep years/ },
    { what: 'search terms go out unchanged', says: /search terms \(\?q=hiv\+test\+near\+me goes out unchanged\)/ },
    { what: 'words in the path go out unchanged', says: /the words in the page’s path/ },
    { what: 'where e-mail addresses slip through', says: /E-mail addresses slip through in two cases: one written with %40 instead of @, and one in another parameter of an address in which a value was replaced/ },
    { what: 'a short code of a guessed value can be worked out', says: /anyone who guesses the value .* can work out the same code/ },
    { what: 'the collection service redacts further', says: /collection service removes further personal data of its own/ },
    { what: 'the agent starts at every login', says: /starts by itself every time you log in/ },
    { what: 'pause lasts until the next start', says: /Pause tracking in its tray menu stops the uploads until you resume them or Zolvane Panel starts again, which it does at your next login/ },
    { what: 'how to stop for good', says: /switch it off in your desktop’s start-up applications, or uninstall it/ },
    { what: 'what to do without a tray icon', says: /without tray icons \(stock GNOME\), install the AppIndicator extension .* pkill -x zolvane_panel/ },
    { what: 'whom to ask for deletion', says: /have your account and the data already sent deleted, ask the panel through its web page, which About Zolvane Panel in the tray menu opens/ },
    { what: 'uninstalling deletes nothing already sent', says: /does not delete what was already sent/ },
  ];
  for (const c of claims) {
    test(`says ${c.what}`, async () => {
      const view = await openPage(browser, {});
      try {
        assert.match((await disclosure(view.page, 'join')).replace(/\s+/g, ' '), c.says);
      } finally {
        await view.close();
      }
    });
  }

  test('names exactly the words the README promises make a parameter sensitive', async () => {
    const view = await openPage(browser, {});
    try {
      const named = (await text(view.page, '#panel-join .sensitive-words')).split(/,\s*/);
      assert.deepEqual([...named].sort(), [...PROMISED_SENSITIVE_WORDS].sort());
      // The page's own example of a parameter sent as it stands is indeed not sensitive.
      for (const word of PROMISED_SENSITIVE_WORDS) {
        assert.ok(!'postcode'.includes(word) && !'city'.includes(word), `${word} would make the example sensitive`);
      }
    } finally {
      await view.close();
    }
  });

  test('makes none of the claims the agent does not live up to, on any screen', async () => {
    const view = await openPage(browser, {});
    try {
      const whole = (await view.page.evaluate(() => document.body.textContent)).replace(/\s+/g, ' ');
      for (const wrong of [/kind of operating system/, /cannot be turned back/, /until you resume it\b/, /new entries/, /one-way/, /All areas are on/]) {
        assert.doesNotMatch(whole, wrong);
      }
      assert.match(whole, /Shortly after this window closes it uploads the history your browsers already hold/);
    } finally {
      await view.close();
    }
  });
});

describe('the research areas', () => {
  test('are all off until the member switches one on, and each says so in words', async () => {
    const view = await openPage(browser, {});
    try {
      const { page } = view;
      for (const category of CATEGORIES) {
        assert.equal(await page.locator(`#share-${category}`).isChecked(), false, `${category} starts off`);
        assert.equal(await text(page, `#share-${category}-state`), 'Off');
      }
      assert.match(await text(page, '#areas-intro'), /None is switched on until you choose/);
      assert.match((await text(page, '#areas-intro')).replace(/\s+/g, ' '), /limits what your data is used for, not what is collected/);
      await page.getByRole('switch', { name: 'Medical' }).check();
      assert.equal(await text(page, '#share-medical-state'), 'On');
      await page.getByRole('switch', { name: 'Medical' }).uncheck();
      assert.equal(await text(page, '#share-medical-state'), 'Off');
    } finally {
      await view.close();
    }
  });
});

describe('consent on the sign-in path', () => {
  test('is a gate in the page: without it nothing is sent, with it the call carries only e-mail and password', async () => {
    const view = await openPage(browser, { submit_login: [{ result: { success: true, uid: 'u-1' } }] });
    try {
      const { page } = view;
      await fillSignin(page, 'member@example.com', 'secret password', { consent: false });
      await page.locator('#signin-password').press('Enter');
      assert.equal(await page.locator('#signin-consent').getAttribute('aria-invalid'), 'true');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'signin-consent');
      assert.deepEqual(await view.calls(), []);

      await page.locator('#signin-consent').check();
      assert.equal(await page.locator('#signin-consent').getAttribute('aria-invalid'), null);
      await page.locator('#signin-submit').click();
      await page.locator('#done').waitFor();
      assert.deepEqual(await view.calls(), [{ method: 'submit_login', args: ['member@example.com', 'secret password'] }]);
    } finally {
      await view.close();
    }
  });
});
