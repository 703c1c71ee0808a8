// Joining the panel: what the form refuses, and the one map it hands to the
// agent's submit_registration.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { ANSWERS, CATEGORIES, UUID_V4, fillJoin, openPage, placement, startBrowser, text } from './harness.mjs';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

const noneShared = Object.fromEntries(CATEGORIES.map((c) => [c, false]));
const nextYear = String(new Date().getFullYear() + 1);

describe('the join form refuses what cannot be registered', () => {
  const cases = [
    { name: 'a missing e-mail address', fields: { email: '' }, field: '#join-email', error: /Enter your e-mail address/ },
    { name: 'an e-mail address without a domain', fields: { email: 'panel.member' }, field: '#join-email', error: /valid e-mail/ },
    { name: 'an e-mail address whose domain has no dot', fields: { email: 'member@localhost' }, field: '#join-email', error: /valid e-mail/ },
    { name: 'an e-mail address with two @', fields: { email: 'member@@example.com' }, field: '#join-email', error: /valid e-mail/ },
    { name: 'an e-mail address with a space inside', fields: { email: 'panel member@example.com' }, field: '#join-email', error: /valid e-mail/ },
    { name: 'a missing password', fields: { password: '', confirm: '' }, field: '#join-password', error: /Choose a password/ },
    { name: 'a password of 7 characters', fields: { password: 'seven77' }, field: '#join-password', error: /at least 8 characters/ },
    { name: 'a confirmation that differs', fields: { password: 'correct horse', confirm: 'correct horsE' }, field: '#join-password-confirm', error: /do not match/ },
    { name: 'a missing confirmation', fields: { confirm: '' }, field: '#join-password-confirm', error: /Repeat the password/ },
    { name: 'a year of birth before 1900', fields: { year: '1899' }, field: '#join-year', error: /between 1900 and/ },
    { name: 'a year of birth in the future', fields: { year: nextYear }, field: '#join-year', error: /between 1900 and/ },
    { name: 'a year of birth that is not a number', fields: { year: '19a0' }, field: '#join-year', error: /between 1900 and/ },
    { name: 'a postcode with symbols', fields: { postcode: 'AB$ 12' }, field: '#join-postcode', error: /letters, digits, spaces and hyphens/ },
    { name: 'consent not given', fields: { consent: false }, field: '#join-consent', error: /agree to take part/ },
  ];
  for (const c of cases) {
    test(`${c.name} is marked beside its field, focused, and nothing is sent`, async () => {
      const view = await openPage(browser, { submit_registration: [ANSWERS.registered] });
      try {
        const { page } = view;
        await fillJoin(page, c.fields);
        await page.locator('#join-submit').click();
        const field = page.locator(c.field);
        assert.equal(await field.getAttribute('aria-invalid'), 'true');
        assert.match(await text(page, `${c.field}-error`), c.error);
        assert.ok(await field.evaluate((el) => document.activeElement === el), 'the invalid field has the focus');
        assert.match(await text(page, '#join-message'), /check the fields/);
        assert.equal(await page.locator('#done').isVisible(), false);
        assert.deepEqual(await view.calls(), []);
        // Only the faulty field is marked.
        const marked = await page.locator('#join-form [aria-invalid="true"]').evaluateAll((els) => els.map((e) => '#' + e.id));
        assert.deepEqual(marked, [c.field]);
      } finally {
        await view.close();
      }
    });
  }

  test('a marked field is cleared as soon as it is corrected', async () => {
    const view = await openPage(browser, { submit_registration: [ANSWERS.registered] });
    try {
      const { page } = view;
      await fillJoin(page, { password: 'correct horse', confirm: 'correct hors' });
      await page.locator('#join-submit').click();
      assert.equal(await page.locator('#join-password-confirm').getAttribute('aria-invalid'), 'true');
      await page.locator('#join-password-confirm').pressSequentially('e');
      assert.equal(await page.locator('#join-password-confirm').getAttribute('aria-invalid'), null);
      assert.equal(await text(page, '#join-password-confirm-error'), '');
    } finally {
      await view.close();
    }
  });
});

describe('joining sends one map to submit_registration', () => {
  test('with only e-mail and password: a generated uuid, the typed account and no research area chosen', async () => {
    const view = await openPage(browser, { submit_registration: [ANSWERS.registered] });
    try {
      const { page } = view;
      await fillJoin(page, { email: '  new.member@example.org ', password: 'eight888' });
      await page.locator('#join-submit').click();
      await page.locator('#done').waitFor();
      const calls = await view.calls();
      assert.equal(calls.length, 1);
      assert.equal(calls[0].method, 'submit_registration');
      const [form] = calls[0].args;
      assert.match(form.uid, UUID_V4);
      assert.deepEqual(form, {
        uid: form.uid,
        email: 'new.member@example.org',
        password: 'eight888',
        data_sharing: noneShared,
      });
      assert.deepEqual(Object.keys(form), ['uid', 'email', 'password', 'data_sharing']);
    } finally {
      await view.close();
    }
  });

  test('with the profile filled and two areas switched on: the profile under its keys and the choices as booleans', async () => {
    const view = await openPage(browser, { submit_registration: [ANSWERS.registered] });
    try {
      const { page } = view;
      await fillJoin(page, {
        year: '1984',
        gender: 'non_binary',
        country: 'NL',
        postcode: ' 1012  AB ',
        on: ['medical', 'retail'],
      });
      await page.locator('#join-submit').click();
      await page.locator('#done').waitFor();
      const [{ args: [form] }] = await view.calls();
      assert.deepEqual(form, {
        uid: form.uid,
        email: 'member@example.com',
        password: 'correct horse',
        data_sharing: { ...noneShared, medical: true, retail: true },
        year_of_birth: 1984,
        gender: 'non_binary',
        country: 'NL',
        postcode: '1012 AB',
      });
    } finally {
      await view.close();
    }
  });

  test('the country list offers names of real countries and sends their two-letter codes', async () => {
    const view = await openPage(browser, {});
    try {
      const options = await view.page.locator('#join-country option').evaluateAll((els) =>
        els.map((o) => [o.value, o.textContent]));
      const byCode = Object.fromEntries(options);
      assert.equal(options[0][0], '', 'the first choice sends nothing');
      assert.equal(byCode.DE, 'Germany');
      assert.equal(byCode.GB, 'United Kingdom');
      for (const [code] of options.slice(1)) assert.match(code, /^[A-Z]{2}$/);
      const names = options.slice(1).map(([, name]) => name);
      assert.deepEqual(names, [...names].sort((a, b) => a.localeCompare(b, 'en')));
    } finally {
      await view.close();
    }
  });

  test('a retried registration proposes the same uid, and a new opening of the page a new one', async () => {
    const plan = { submit_registration: [ANSWERS.networkError, ANSWERS.registered] };
    const first = await openPage(browser, plan);
    const second = await openPage(browser, plan);
    try {
      await fillJoin(first.page);
      await first.page.locator('#join-submit').click();
      assert.match(await text(first.page, '#join-message'), /could not be reached.*Network error: Could not resolve host/);
      await first.page.locator('#join-submit').click();
      await first.page.locator('#done').waitFor();
      const [try1, try2] = (await first.calls()).map((c) => c.args[0].uid);
      assert.match(try1, UUID_V4);
      assert.equal(try2, try1);

      await fillJoin(second.page);
      await second.page.locator('#join-submit').click();
      await second.page.locator('#join-message.is-shown').waitFor();
      const [other] = (await second.calls()).map((c) => c.args[0].uid);
      assert.match(other, UUID_V4);
      assert.notEqual(other, try1);
    } finally {
      await first.close();
      await second.close();
    }
  });

  test('without crypto.randomUUID the uid is still a random version 4 uuid', async () => {
    const withoutRandomUuid = (page) => page.addInitScript(() => { delete Crypto.prototype.randomUUID; });
    const uids = [];
    for (let i = 0; i < 2; i += 1) {
      const view = await openPage(browser, { submit_registration: [ANSWERS.registered] }, { beforeLoad: withoutRandomUuid });
      try {
        assert.equal(await view.page.evaluate(() => typeof crypto.randomUUID), 'undefined');
        await fillJoin(view.page);
        await view.page.locator('#join-submit').click();
        await view.page.locator('#done').waitFor();
        uids.push((await view.calls())[0].args[0].uid);
        assert.deepEqual(view.pageErrors, []);
      } finally {
        await view.close();
      }
    }
    for (const uid of uids) assert.match(uid, UUID_V4);
    assert.notEqual(uids[0], uids[1]);
  });
});

describe('the answer to a registration', () => {
  const outcomes = [
    { name: 'a new member', answer: ANSWERS.registered, lead: /now registered/ },
    { name: 'an e-mail address the panel already knows', answer: ANSWERS.registeredExisting, lead: /already belongs to a panel account/ },
  ];
  for (const o of outcomes) {
    test(`success for ${o.name} leads to the success screen with the focus on its heading`, async () => {
      const view = await openPage(browser, { submit_registration: [o.answer] });
      try {
        const { page } = view;
        await fillJoin(page);
        await page.locator('#join-submit').click();
        await page.locator('#done').waitFor();
        assert.match(await text(page, '#done-lead'), o.lead);
        assert.equal(await page.locator('#forms').isVisible(), false);
        assert.equal(await page.evaluate(() => document.activeElement.id), 'done');
        assert.equal(await page.getByRole('region', { name: 'You\'re all set', exact: true }).count(), 1);
        assert.equal(await page.locator('#done').getAttribute('aria-describedby'), 'done-lead');
        assert.match(await text(page, '#done'), /tray/);
        assert.match(await text(page, '#done'), /Update my profile…/);
      } finally {
        await view.close();
      }
    });
  }

  // What the member reads, and the agent's own text kept under "Details"
  // (empty: no details shown).
  const failures = [
    { name: "the endpoint's own text as it is", step: { result: { success: false, error: 'This e-mail address cannot join the panel.' } },
      shown: 'This e-mail address cannot join the panel.', detail: '' },
    { name: 'a fixed text when the result has no error', step: { result: { success: false } }, shown: 'Registration failed.', detail: '' },
    { name: 'a plain sentence for a network failure', step: ANSWERS.networkError,
      shown: /^The panel’s server could not be reached\. Check that this computer is connected to the internet/,
      detail: ANSWERS.networkError.result.error },
    { name: 'a plain sentence for a server error', step: ANSWERS.serverDown,
      shown: /^The panel’s server could not handle the request just now/, detail: 'HTTP 503: Service Unavailable' },
    { name: 'a plain sentence for a refused request', step: { result: { success: false, error: 'HTTP 400: Bad Request' } },
      shown: /^The panel’s server did not accept the request/, detail: 'HTTP 400: Bad Request' },
    { name: 'a plain sentence for an answer without an identifier', step: { result: { success: false, error: 'Server did not return a UID. Please contact support.' } },
      shown: /^The panel’s server did not accept the request/, detail: 'Server did not return a UID. Please contact support.' },
    { name: 'a plain sentence for a failure of the agent itself', step: { reject: 'Could not write the state file: Permission denied' },
      shown: /^The Zolvane Panel agent could not finish this on your computer/, detail: 'Could not write the state file: Permission denied' },
    { name: 'a plain explanation for an answer that is not a map', step: { result: 'ok' }, shown: /does not understand/, detail: '' },
  ];
  for (const f of failures) {
    test(`a failed registration shows ${f.name}, in view and focused, and lets the member try again`, async () => {
      const view = await openPage(browser, { submit_registration: [f.step] });
      try {
        const { page } = view;
        await fillJoin(page);
        // Enter in the e-mail field, far above the button and its message.
        await page.locator('#join-email').press('Enter');
        await page.locator('#join-message.is-shown').waitFor();
        const shown = await text(page, '#join-message > p');
        if (typeof f.shown === 'string') assert.equal(shown, f.shown);
        else assert.match(shown, f.shown);
        const details = page.locator('#join-message details');
        if (f.detail) {
          assert.equal(await details.locator('summary').textContent(), 'Details');
          assert.equal(await text(page, '#join-message .form-message-detail'), f.detail);
        } else {
          assert.equal(await details.count(), 0);
        }
        assert.equal(await page.locator('#join-message').getAttribute('aria-live'), 'assertive');
        // Named by its sentence: Orca reads a focused alert in WebKitGTK by its name alone.
        assert.equal(await page.getByRole('alert', { name: shown, exact: true }).count(), 1);
        assert.deepEqual(await placement(page, '#join-message'), { inView: true, focused: true });
        assert.equal(await page.locator('#done').isVisible(), false);
        assert.equal(await page.locator('#join-submit').isEnabled(), true);
        assert.equal(await text(page, '#join-progress'), '');
        assert.equal((await view.calls()).length, 1);
      } finally {
        await view.close();
      }
    });
  }

  test('the progress of a registration sent with Enter from the top of the form shows in the window', async () => {
    const view = await openPage(browser, { submit_registration: [{ hold: true, ...ANSWERS.registered }] });
    try {
      const { page } = view;
      await fillJoin(page);
      await page.locator('#join-email').press('Enter');
      await page.locator('#join-progress.is-running').waitFor();
      assert.equal((await placement(page, '#join-progress')).inView, true);
      await view.release();
      await page.locator('#done').waitFor();
    } finally {
      await view.close();
    }
  });
});
