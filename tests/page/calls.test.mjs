// How the page behaves around a bridge call: the progress shown while it
// runs, the guard against a second submit, closing the window, and a bridge
// that comes late or not at all.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { ANSWERS, fillJoin, fillSignin, openPage, placement, startBrowser, stillClock, text } from './harness.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

const buttonsEnabled = (page) =>
  page.locator('button').evaluateAll((els) => els.filter((b) => b.offsetParent !== null).map((b) => [b.id, !b.disabled]));

describe('while a call runs', () => {
  test('two quick clicks, Enter and a scripted submit make one registration call', async () => {
    const view = await openPage(browser, { submit_registration: [{ hold: true, ...ANSWERS.registered }] });
    try {
      const { page } = view;
      await fillJoin(page);
      await page.locator('#join-submit').dblclick();
      await page.locator('#join-progress.is-running').waitFor();
      await page.locator('#join-email').press('Enter');
      await page.evaluate(() => document.getElementById('join-form').requestSubmit());
      assert.equal((await view.calls()).length, 1);

      assert.equal(await view.release(), 1);
      await page.locator('#done').waitFor();
      assert.equal((await view.calls()).length, 1);
    } finally {
      await view.close();
    }
  });

  test('a sign-in shows its progress and disables every button, also the way to the other form', async () => {
    const view = await openPage(browser, { submit_login: [{ hold: true, ...ANSWERS.invalidCredentials }] });
    try {
      const { page } = view;
      await fillSignin(page, 'member@example.com', 'secret password');
      await page.locator('#signin-submit').click();
      await page.locator('#signin-progress.is-running').waitFor();
      assert.equal(await text(page, '#signin-progress'), 'Signing in…');
      assert.equal(await page.locator('#signin-progress').getAttribute('role'), 'status');
      assert.deepEqual(await buttonsEnabled(page), [['tab-join', false], ['tab-signin', false], ['signin-submit', false]]);
      await page.locator('#tab-signin').dispatchEvent('keydown', { key: 'ArrowLeft' });
      await page.locator('#tab-join').dispatchEvent('click');
      assert.equal(await page.locator('#panel-signin').isVisible(), true, 'neither arrow keys nor clicks switch forms');

      await view.release();
      await page.locator('#signin-message.is-shown').waitFor();
      assert.equal(await text(page, '#signin-progress'), '');
      assert.deepEqual(await buttonsEnabled(page), [['tab-join', true], ['tab-signin', true], ['signin-submit', true]]);
    } finally {
      await view.close();
    }
  });

  test('a call that takes long asks the member to keep the window open', async () => {
    const view = await openPage(browser, { submit_registration: [{ hold: true, ...ANSWERS.registered }] }, {
      beforeLoad: stillClock,
    });
    try {
      const { page } = view;
      await fillJoin(page);
      await page.locator('#join-submit').click();
      await page.locator('#join-progress.is-running').waitFor();
      assert.equal(await text(page, '#join-progress'), 'Creating your account…');
      await page.clock.runFor(9000);
      assert.doesNotMatch(await text(page, '#join-progress'), /keep this window open/);
      await page.clock.runFor(2000);
      assert.match(await text(page, '#join-progress'), /^Creating your account… .*can take a few minutes.*keep this window open/);

      await view.release();
      await page.locator('#done').waitFor();
      assert.equal(await text(page, '#join-progress'), '');
    } finally {
      await view.close();
    }
  });
});

describe('closing the window', () => {
  test('the button on the success screen calls close_window once and stays disabled', async () => {
    const view = await openPage(browser, { submit_registration: [ANSWERS.registered], close_window: [ANSWERS.closed] });
    try {
      const { page } = view;
      await fillJoin(page);
      await page.locator('#join-submit').click();
      await page.getByRole('button', { name: 'Close this window' }).click();
      await page.locator('#close-button:disabled').waitFor();
      await page.locator('#close-button').dispatchEvent('click');
      const calls = await view.calls();
      assert.deepEqual(calls.map((c) => [c.method, c.args]), [
        ['submit_registration', calls[0].args],
        ['close_window', []],
      ]);
    } finally {
      await view.close();
    }
  });

  test('a failed close shows its message and lets the member try again', async () => {
    const view = await openPage(browser, {
      submit_login: [ANSWERS.loggedIn],
      close_window: [{ reject: 'The window could not be closed' }, ANSWERS.closed],
    });
    try {
      const { page } = view;
      await fillSignin(page, 'member@example.com', 'secret password');
      await page.locator('#signin-submit').click();
      await page.locator('#close-button').click();
      await page.locator('#close-message.is-shown').waitFor();
      assert.match(await text(page, '#close-message > p'), /could not be closed from the page\. Your registration is kept/);
      assert.equal(await text(page, '#close-message .form-message-detail'), 'The window could not be closed');
      assert.deepEqual(await placement(page, '#close-message'), { inView: true, focused: true });
      assert.equal(await page.locator('#close-button').isEnabled(), true);
      await page.locator('#close-button').click();
      await page.locator('#close-button:disabled').waitFor();
      assert.deepEqual((await view.calls()).map((c) => c.method), ['submit_login', 'close_window', 'close_window']);
    } finally {
      await view.close();
    }
  });
});

describe('the bridge', () => {
  const missing = "This page cannot reach the Zolvane Panel agent. Close this window and start Zolvane Panel again.";

  test('when it never comes, a banner says so and a submit shows the same text instead of hanging', async () => {
    const view = await openPage(browser, { absent: true }, { beforeLoad: stillClock });
    try {
      const { page } = view;
      assert.equal(await page.locator('#bridge-banner').isVisible(), false);
      await page.clock.runFor(3100);
      await page.locator('#bridge-banner').waitFor();
      assert.equal(await text(page, '#bridge-banner'), missing);
      assert.equal(await page.locator('#bridge-banner').getAttribute('role'), 'alert');

      await fillJoin(page);
      await page.locator('#join-submit').click();
      await page.locator('#join-progress.is-running').waitFor();
      await page.clock.runFor(3100);
      await page.locator('#join-message.is-shown').waitFor();
      assert.equal(await text(page, '#join-message'), missing);
      assert.equal(await page.locator('#join-submit').isEnabled(), true);
      assert.deepEqual(view.pageErrors, []);
    } finally {
      await view.close();
    }
  });

  test('when it comes late, a submit made before waits for it', async () => {
    const view = await openPage(browser, { late: true, submit_registration: [ANSWERS.registered] },
      { beforeLoad: stillClock });
    try {
      const { page } = view;
      await fillJoin(page, { email: 'late@example.com' });
      await page.locator('#join-submit').click();
      await page.locator('#join-progress.is-running').waitFor();
      // A second of the page's own time, well short of giving up on the bridge:
      // the submit is still waiting, with nothing shown against it.
      await page.clock.runFor(1000);
      assert.deepEqual(await view.calls(), []);
      assert.equal(await page.locator('#join-progress.is-running').isVisible(), true);
      assert.equal(await page.locator('#join-message.is-shown').count(), 0);
      await view.installBridge();
      await page.clock.runFor(200);
      await page.locator('#done').waitFor();
      assert.equal((await view.calls())[0].args[0].email, 'late@example.com');
      assert.equal(await page.locator('#bridge-banner').isVisible(), false);
    } finally {
      await view.close();
    }
  });
});
