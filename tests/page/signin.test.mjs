// Signing in with an existing account: what reaches submit_login, how each
// answer is shown, and the way from a legacy account to the join form.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { ANSWERS, fillJoin, fillSignin, openPage, placement, startBrowser, text } from './harness.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

describe('signing in', () => {
  test('sends the typed e-mail address and password, and nothing else, and shows the success screen', async () => {
    const view = await openPage(browser, { submit_login: [ANSWERS.loggedIn] });
    try {
      const { page } = view;
      await fillSignin(page, ' member@example.com ', ' pass with spaces ');
      await page.locator('#signin-submit').click();
      await page.locator('#done').waitFor();
      assert.deepEqual(await view.calls(), [
        { method: 'submit_login', args: ['member@example.com', ' pass with spaces '] },
      ]);
      assert.match(await text(page, '#done-lead'), /connected to your panel account/);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'done');
    } finally {
      await view.close();
    }
  });

  const refused = [
    { name: 'an e-mail address missing', email: '', password: 'whatever', field: '#signin-email', error: /Enter your e-mail address/ },
    { name: 'an invalid e-mail address', email: 'member.example.com', password: 'whatever', field: '#signin-email', error: /valid e-mail/ },
    { name: 'the password missing', email: 'member@example.com', password: '', field: '#signin-password', error: /Enter your password/ },
    { name: 'consent not given', email: 'member@example.com', password: 'whatever', consent: false, field: '#signin-consent', error: /agree to take part/ },
  ];
  for (const r of refused) {
    test(`with ${r.name} marks the field and calls nothing`, async () => {
      const view = await openPage(browser, { submit_login: [ANSWERS.loggedIn] });
      try {
        const { page } = view;
        await fillSignin(page, r.email, r.password, { consent: r.consent ?? true });
        await page.locator('#signin-submit').click();
        assert.equal(await page.locator(r.field).getAttribute('aria-invalid'), 'true');
        assert.match(await text(page, `${r.field}-error`), r.error);
        assert.equal(await page.evaluate(() => '#' + document.activeElement.id), r.field);
        const marked = await page.locator('#signin-form [aria-invalid="true"]').evaluateAll((els) => els.map((e) => '#' + e.id));
        assert.deepEqual(marked, [r.field]);
        assert.deepEqual(await view.calls(), []);
      } finally {
        await view.close();
      }
    });
  }

  test('accepts a short password, since older accounts may have one', async () => {
    const view = await openPage(browser, { submit_login: [ANSWERS.loggedIn] });
    try {
      await fillSignin(view.page, 'member@example.com', 'abc');
      await view.page.locator('#signin-submit').click();
      await view.page.locator('#done').waitFor();
      assert.deepEqual((await view.calls())[0].args, ['member@example.com', 'abc']);
    } finally {
      await view.close();
    }
  });

  const failures = [
    { name: 'wrong credentials (HTTP 401)', step: ANSWERS.invalidCredentials, shown: 'Invalid email or password.', detail: '' },
    { name: 'no network', step: ANSWERS.networkError, shown: /^The panel’s server could not be reached/, detail: ANSWERS.networkError.result.error },
    { name: 'an answer without an error text', step: { result: { success: false } }, shown: 'Login failed.', detail: '' },
    { name: 'a failure of the agent itself', step: { reject: 'Could not write the state file: No space left on device' },
      shown: /^The Zolvane Panel agent could not finish this/, detail: 'Could not write the state file: No space left on device' },
  ];
  for (const f of failures) {
    test(`that fails with ${f.name} shows a message beside the form, in view and focused, and allows another try`, async () => {
      const view = await openPage(browser, { submit_login: [f.step, ANSWERS.loggedIn] });
      try {
        const { page } = view;
        await fillSignin(page, 'member@example.com', 'not my password');
        await page.locator('#signin-password').press('Enter');
        await page.locator('#signin-message.is-shown').waitFor();
        const shown = await text(page, '#signin-message > p');
        if (typeof f.shown === 'string') assert.equal(shown, f.shown);
        else assert.match(shown, f.shown);
        assert.equal(await page.locator('#signin-message details').count(), f.detail ? 1 : 0);
        if (f.detail) assert.equal(await text(page, '#signin-message .form-message-detail'), f.detail);
        assert.equal(await page.locator('#signin-message').getAttribute('aria-live'), 'assertive');
        // Named by its sentence: Orca reads a focused alert in WebKitGTK by its name alone.
        assert.equal(await page.getByRole('alert', { name: shown, exact: true }).count(), 1);
        assert.deepEqual(await placement(page, '#signin-message'), { inView: true, focused: true });
        assert.equal(await page.locator('#panel-signin').isVisible(), true);
        assert.equal(await page.locator('#done').isVisible(), false);

        await page.locator('#signin-password').fill('my password');
        await page.locator('#signin-submit').click();
        await page.locator('#done').waitFor();
        assert.equal((await view.calls()).length, 2);
      } finally {
        await view.close();
      }
    });
  }
});

describe('a legacy account without a password', () => {
  test('leads to the join form with the e-mail address filled in and a note, in view and focused, that is not an error', async () => {
    const view = await openPage(browser, { submit_login: [ANSWERS.legacy], submit_registration: [ANSWERS.registeredExisting] });
    try {
      const { page } = view;
      await fillSignin(page, 'old.member@example.com', 'anything');
      await page.locator('#signin-submit').click();
      await page.locator('#panel-join').waitFor();

      assert.equal(await page.locator('#tab-join').getAttribute('aria-pressed'), 'true');
      assert.equal(await page.locator('#tab-signin').getAttribute('aria-pressed'), 'false');
      assert.equal(await page.locator('#panel-signin').isVisible(), false);
      assert.equal(await page.locator('#join-email').inputValue(), 'old.member@example.com');
      assert.match(await text(page, '#join-note'), /has no password yet\. Choose a password in this form/);
      assert.doesNotMatch(await text(page, '#join-note'), /full registration form/);
      assert.deepEqual(await placement(page, '#join-note'), { inView: true, focused: true });
      // Orca in WebKitGTK reads a focused paragraph not at all, a named status by its name.
      assert.equal(await page.getByRole('status', { name: await text(page, '#join-note'), exact: true }).count(), 1);
      assert.equal(await text(page, '#join-message'), '');
      assert.notEqual(
        await page.locator('#join-note').evaluate((el) => getComputedStyle(el).color),
        await page.locator('#join-email-error').evaluate((el) => getComputedStyle(el).color),
        'the note is not coloured as an error');
      // The next Tab leads on to the form.
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'join-email');

      await fillJoin(page, { email: 'old.member@example.com', password: 'a new password' });
      await page.locator('#join-submit').click();
      await page.locator('#done').waitFor();
      const calls = await view.calls();
      assert.deepEqual(calls.map((c) => c.method), ['submit_login', 'submit_registration']);
      assert.equal(calls[1].args[0].email, 'old.member@example.com');
      assert.equal(calls[1].args[0].password, 'a new password');
    } finally {
      await view.close();
    }
  });
});
