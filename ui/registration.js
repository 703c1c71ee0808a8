// The registration page's behaviour. The agent injects window.zolvaneBridge
// before this script runs; every bridge method returns a Promise of a result
// map ({success, error, uid, isExistingUser, legacyUser}) and rejects with an
// Error when the agent itself fails.
'use strict';

(function () {
  const MIN_PASSWORD_LENGTH = 8;
  const BRIDGE_WAIT_MS = 3000;
  const BRIDGE_POLL_MS = 50;
  const SLOW_CALL_MS = 10000;
  const FIRST_BIRTH_YEAR = 1900;
  const CATEGORIES = ['automotive', 'internet', 'medical', 'retail', 'entertainment'];
  const EMAIL_PATTERN = /^[^\s@]+@[^\s@.]+(\.[^\s@.]+)+$/;
  const POSTCODE_PATTERN = /^[A-Za-z0-9](?:[A-Za-z0-9 -]*[A-Za-z0-9])?$/;

  const TEXT = {
    bridgeMissing: 'This page cannot reach the Zolvane Panel agent. Close this window and start Zolvane Panel again.',
    agentFailed: 'The Zolvane Panel agent could not complete the request. Please try again.',
    unreadableAnswer: 'The Zolvane Panel agent gave an answer this page does not understand. Please try again.',
    registrationFailed: 'Registration failed.',
    loginFailed: 'Login failed.',
    unreachable: 'The panel’s server could not be reached. Check that this computer is connected to the internet, then try again.',
    serverTrouble: 'The panel’s server could not handle the request just now. Please try again in a few minutes.',
    serverRefused: 'The panel’s server did not accept the request. Please try again later; if it keeps happening, ask the panel for help through its web page (“About Zolvane Panel” in the tray menu).',
    agentTrouble: 'The Zolvane Panel agent could not finish this on your computer. Please try again; if it keeps happening, close this window and start Zolvane Panel again.',
    details: 'Details',
    legacyNote: 'This e-mail address belongs to a panel account that has no password yet. Choose a password in this form to add one; you keep the same account.',
    checkFields: 'Please check the fields marked above.',
    joining: 'Creating your account…',
    signingIn: 'Signing in…',
    closing: 'Closing…',
    closeFailed: 'This window could not be closed from the page. Your registration is kept: close the window with its own close button.',
    slow: ' The panel’s server is slow to answer; the agent keeps trying, which can take a few minutes. Please keep this window open.',
    doneNew: 'Welcome to the panel. This computer is now registered to your account.',
    doneExisting: 'Welcome back. This e-mail address already belongs to a panel account, so this computer has joined that account.',
    doneSignedIn: 'Welcome back. This computer is now connected to your panel account.',
    on: 'On',
    off: 'Off',
  };

  // Failure texts of the agent and its endpoint client that mean nothing to a
  // member, each with the sentence shown instead; the text itself stays
  // available under "Details".
  const TECHNICAL_FAILURES = [
    { pattern: /^Network error:/, text: 'unreachable' },
    { pattern: /^HTTP 5\d\d\b/, text: 'serverTrouble' },
    { pattern: /^(HTTP \d+|Non-JSON response:|Lambda reported failure|Server did not return a UID)/, text: 'serverRefused' },
  ];

  // ISO 3166-1 alpha-2; the names come from Intl.DisplayNames.
  const COUNTRY_CODES = (
    'AD AE AF AG AI AL AM AO AQ AR AS AT AU AW AX AZ BA BB BD BE BF BG BH BI BJ BL BM BN BO BQ BR BS BT BV BW ' +
    'BY BZ CA CC CD CF CG CH CI CK CL CM CN CO CR CU CV CW CX CY CZ DE DJ DK DM DO DZ EC EE EG EH ER ES ET FI ' +
    'FJ FK FM FO FR GA GB GD GE GF GG GH GI GL GM GN GP GQ GR GS GT GU GW GY HK HM HN HR HT HU ID IE IL IM IN ' +
    'IO IQ IR IS IT JE JM JO JP KE KG KH KI KM KN KP KR KW KY KZ LA LB LC LI LK LR LS LT LU LV LY MA MC MD ME ' +
    'MF MG MH MK ML MM MN MO MP MQ MR MS MT MU MV MW MX MY MZ NA NC NE NF NG NI NL NO NP NR NU NZ OM PA PE PF ' +
    'PG PH PK PL PM PN PR PS PT PW PY QA RE RO RS RU RW SA SB SC SD SE SG SH SI SJ SK SL SM SN SO SR SS ST SV ' +
    'SX SY SZ TC TD TF TG TH TJ TK TL TM TN TO TR TT TV TW TZ UA UG UM US UY UZ VA VC VE VG VI VN VU WF WS YE ' +
    'YT ZA ZM ZW'
  ).split(' ');

  const $ = (id) => document.getElementById(id);

  let busy = false;
  let pageUid = null;
  let bridgeWait = null;

  // ---- the bridge -------------------------------------------------------

  function bridgeReady() {
    const bridge = window.zolvaneBridge;
    return bridge && typeof bridge.submit_registration === 'function' &&
      typeof bridge.submit_login === 'function' && typeof bridge.close_window === 'function';
  }

  // Resolves with the bridge once it is there; rejects after BRIDGE_WAIT_MS.
  // A failed wait is forgotten, so a later call looks again.
  function getBridge() {
    if (!bridgeWait) {
      bridgeWait = new Promise((resolve, reject) => {
        const started = Date.now();
        (function poll() {
          if (bridgeReady()) {
            resolve(window.zolvaneBridge);
          } else if (Date.now() - started >= BRIDGE_WAIT_MS) {
            bridgeWait = null;
            reject(new Error(TEXT.bridgeMissing));
          } else {
            setTimeout(poll, BRIDGE_POLL_MS);
          }
        })();
      });
    }
    return bridgeWait;
  }

  function failureText(err) {
    if (err instanceof Error && err.message) return err.message;
    if (typeof err === 'string' && err) return err;
    return TEXT.agentFailed;
  }

  // What the member reads about a failed call: {text, detail}. The endpoint's
  // own texts (such as "Invalid email or password.") are meant for members
  // and show as they are; so do the page's own.
  function explainAnswer(error) {
    for (const known of TECHNICAL_FAILURES) {
      if (known.pattern.test(error)) return { text: TEXT[known.text], detail: error };
    }
    return { text: error, detail: '' };
  }

  // A rejected call is a failure of the agent itself, whose text is technical,
  // unless it is one of the page's own sentences.
  function explainRejection(err) {
    const error = failureText(err);
    if (Object.values(TEXT).includes(error)) return { text: error, detail: '' };
    return { text: TEXT.agentTrouble, detail: error };
  }

  function isResult(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  function resultError(result, fallback) {
    return typeof result.error === 'string' && result.error ? result.error : fallback;
  }

  // ---- the uid ----------------------------------------------------------

  function newUuid() {
    const crypto = window.crypto;
    // randomUUID exists only in secure contexts and recent engines.
    if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
    const bytes = crypto.getRandomValues(new Uint8Array(16));
    bytes[6] = (bytes[6] & 0x0f) | 0x40;
    bytes[8] = (bytes[8] & 0x3f) | 0x80;
    const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    return [hex.slice(0, 8), hex.slice(8, 12), hex.slice(12, 16), hex.slice(16, 20), hex.slice(20)].join('-');
  }

  // One uid per opening of the page, so that a retried registration proposes
  // the same identity as the attempt whose answer was lost.
  function uid() {
    if (!pageUid) pageUid = newUuid();
    return pageUid;
  }

  // ---- messages and busy state -----------------------------------------

  function setFieldError(input, text) {
    const error = $(input.id + '-error');
    if (text) {
      input.setAttribute('aria-invalid', 'true');
    } else {
      input.removeAttribute('aria-invalid');
    }
    if (error) error.textContent = text || '';
  }

  // Shows text in a message box, with detail folded away beneath it. The
  // box is named by its sentence: Orca in the agent's window (WebKitGTK)
  // reads a focused alert by its name alone, and announces no live region.
  function showMessage(id, text, detail) {
    const box = $(id);
    box.replaceChildren();
    box.removeAttribute('aria-labelledby');
    if (text) {
      const line = document.createElement('p');
      line.id = id + '-text';
      line.textContent = text;
      box.append(line);
      box.setAttribute('aria-labelledby', line.id);
    }
    if (text && detail) {
      const more = document.createElement('details');
      const summary = document.createElement('summary');
      const code = document.createElement('p');
      summary.textContent = TEXT.details;
      code.className = 'form-message-detail';
      code.textContent = detail;
      more.append(summary, code);
      box.append(more);
    }
    box.classList.toggle('is-shown', Boolean(text));
  }

  // The answer to a submit is shown next to its button, which may lie far
  // below the field the member pressed Enter in: bring it into view and give
  // it the focus, so that neither eyes nor screen readers miss it.
  function showFailure(id, failure) {
    showMessage(id, failure.text, failure.detail);
    const box = $(id);
    box.focus({ preventScroll: true });
    box.scrollIntoView({ block: 'center' });
  }

  function setBusy(progressId, text) {
    busy = true;
    for (const button of document.querySelectorAll('button')) button.disabled = true;
    const progress = $(progressId);
    progress.textContent = text;
    progress.classList.add('is-running');
    progress.scrollIntoView({ block: 'center' });
    const timer = setTimeout(() => { progress.textContent = text + TEXT.slow; }, SLOW_CALL_MS);
    // `finished`: the page has nothing left to do; it stays busy.
    return function done(finished) {
      clearTimeout(timer);
      progress.textContent = '';
      progress.classList.remove('is-running');
      if (finished) return;
      busy = false;
      for (const button of document.querySelectorAll('button')) button.disabled = false;
    };
  }

  // Runs one bridge call with the page busy. Gives {result} or {failure}.
  async function call(progressId, progressText, invoke) {
    const focused = document.activeElement;
    const done = setBusy(progressId, progressText);
    try {
      const bridge = await getBridge();
      $('bridge-banner').hidden = true;
      const result = await invoke(bridge);
      if (!isResult(result)) return { failure: { text: TEXT.unreadableAnswer, detail: '' } };
      return { result };
    } catch (err) {
      return { failure: explainRejection(err) };
    } finally {
      done(false);
      // A disabled button drops the focus; give it back for keyboard users.
      if (focused && focused !== document.body && document.activeElement === document.body) focused.focus();
    }
  }

  // ---- the choice between joining and signing in -----------------------

  const choices = () => [$('tab-join'), $('tab-signin')];

  function selectPanel(choice) {
    for (const c of choices()) {
      const selected = c === choice;
      c.setAttribute('aria-pressed', String(selected));
      $(c.getAttribute('aria-controls')).hidden = !selected;
    }
    if (choice !== $('tab-join')) $('join-note').hidden = true;
  }

  // ---- validation -------------------------------------------------------

  function checkEmail(input) {
    const value = input.value.trim();
    if (!value) return 'Enter your e-mail address.';
    if (!EMAIL_PATTERN.test(value)) return 'Enter a valid e-mail address, like name@example.com.';
    return '';
  }

  const checkConsent = (input) => (input.checked ? '' : 'Please confirm that you agree to take part.');

  const joinChecks = {
    'join-email': checkEmail,
    'join-password': (input) => {
      if (!input.value) return 'Choose a password.';
      if (input.value.length < MIN_PASSWORD_LENGTH) return `Use at least ${MIN_PASSWORD_LENGTH} characters.`;
      return '';
    },
    'join-password-confirm': (input) => {
      if (!$('join-password').value) return '';
      if (!input.value) return 'Repeat the password.';
      if (input.value !== $('join-password').value) return 'The two passwords do not match.';
      return '';
    },
    'join-year': (input) => {
      const value = input.value.trim();
      const thisYear = new Date().getFullYear();
      if (!value) return '';
      if (!/^\d{4}$/.test(value) || Number(value) < FIRST_BIRTH_YEAR || Number(value) > thisYear) {
        return `Enter a year between ${FIRST_BIRTH_YEAR} and ${thisYear}, or leave it empty.`;
      }
      return '';
    },
    'join-postcode': (input) => {
      const value = input.value.trim();
      if (value && !POSTCODE_PATTERN.test(value)) return 'Use letters, digits, spaces and hyphens only, or leave it empty.';
      return '';
    },
    'join-consent': checkConsent,
  };

  const signinChecks = {
    'signin-email': checkEmail,
    'signin-password': (input) => (input.value ? '' : 'Enter your password.'),
    'signin-consent': checkConsent,
  };

  // Marks every field that fails; gives the first such input, or null.
  function validate(checks) {
    let first = null;
    for (const [id, check] of Object.entries(checks)) {
      const input = $(id);
      const text = check(input);
      setFieldError(input, text);
      if (text && !first) first = input;
    }
    return first;
  }

  // Once a field shows an error, it is checked again as it changes.
  function watchFields(checks) {
    for (const [id, check] of Object.entries(checks)) {
      const input = $(id);
      const recheck = () => {
        if (input.getAttribute('aria-invalid') === 'true') setFieldError(input, check(input));
      };
      input.addEventListener('input', recheck);
      input.addEventListener('change', recheck);
    }
  }

  // ---- submitting -------------------------------------------------------

  function registrationForm() {
    const form = {
      uid: uid(),
      email: $('join-email').value.trim(),
      password: $('join-password').value,
      data_sharing: {},
    };
    for (const category of CATEGORIES) form.data_sharing[category] = $('share-' + category).checked;
    const year = $('join-year').value.trim();
    const gender = $('join-gender').value;
    const country = $('join-country').value;
    const postcode = $('join-postcode').value.trim().replace(/\s+/g, ' ');
    if (year) form.year_of_birth = Number(year);
    if (gender) form.gender = gender;
    if (country) form.country = country;
    if (postcode) form.postcode = postcode;
    return form;
  }

  async function onJoinSubmit(event) {
    event.preventDefault();
    if (busy) return;
    showMessage('join-message', '');
    const invalid = validate(joinChecks);
    if (invalid) {
      showMessage('join-message', TEXT.checkFields);
      invalid.focus();
      return;
    }
    const form = registrationForm();
    const outcome = await call('join-progress', TEXT.joining, (bridge) => bridge.submit_registration(form));
    if (outcome.failure) {
      showFailure('join-message', outcome.failure);
    } else if (outcome.result.success) {
      showDone(outcome.result.isExistingUser ? TEXT.doneExisting : TEXT.doneNew);
    } else {
      showFailure('join-message', explainAnswer(resultError(outcome.result, TEXT.registrationFailed)));
    }
  }

  async function onSigninSubmit(event) {
    event.preventDefault();
    if (busy) return;
    showMessage('signin-message', '');
    const invalid = validate(signinChecks);
    if (invalid) {
      showMessage('signin-message', TEXT.checkFields);
      invalid.focus();
      return;
    }
    const email = $('signin-email').value.trim();
    const password = $('signin-password').value;
    const outcome = await call('signin-progress', TEXT.signingIn, (bridge) => bridge.submit_login(email, password));
    if (outcome.failure) {
      showFailure('signin-message', outcome.failure);
    } else if (outcome.result.success) {
      showDone(TEXT.doneSignedIn);
    } else if (outcome.result.legacyUser) {
      toJoinForm(email);
    } else {
      showFailure('signin-message', explainAnswer(resultError(outcome.result, TEXT.loginFailed)));
    }
  }

  // An account without a password gets one through the join form. The
  // agent's text for this speaks of a "full registration form", which this
  // page does not have, and nothing went wrong: the page says it in its own
  // words, as a note at the top of the form.
  function toJoinForm(email) {
    selectPanel($('tab-join'));
    $('join-email').value = email;
    setFieldError($('join-email'), '');
    showMessage('join-message', '');
    const note = $('join-note');
    note.textContent = TEXT.legacyNote;
    note.hidden = false;
    note.focus({ preventScroll: true });
    note.scrollIntoView({ block: 'center' });
  }

  // The focus goes to the whole screen, named by its heading and described
  // by its lead: Orca in WebKitGTK says nothing for a focused heading.
  function showDone(lead) {
    $('forms').hidden = true;
    $('done-lead').textContent = lead;
    $('done').hidden = false;
    $('done').focus();
  }

  async function onClose() {
    if (busy) return;
    showMessage('close-message', '');
    const done = setBusy('close-progress', TEXT.closing);
    try {
      const bridge = await getBridge();
      await bridge.close_window();
      done(true);
    } catch (err) {
      done(false);
      showFailure('close-message', { text: TEXT.closeFailed, detail: failureText(err) });
    }
  }

  // ---- setting up -------------------------------------------------------

  function fillCountries() {
    const select = $('join-country');
    let names = null;
    try {
      names = new Intl.DisplayNames(['en'], { type: 'region' });
    } catch (_) {
      names = null;
    }
    const entries = COUNTRY_CODES.map((code) => {
      let name = code;
      try {
        name = (names && names.of(code)) || code;
      } catch (_) {
        name = code;
      }
      return { code, name };
    });
    entries.sort((a, b) => a.name.localeCompare(b.name, 'en'));
    for (const { code, name } of entries) select.add(new Option(name, code));
  }

  // Both ways in show the same account of what is collected, written once.
  function copyDisclosures() {
    for (const copy of document.querySelectorAll('[data-copy-of]')) {
      const original = $(copy.dataset.copyOf);
      copy.replaceChildren(...Array.from(original.childNodes, (node) => node.cloneNode(true)));
    }
  }

  // A switch says "On" or "Off" in words too: its knob alone is not enough in
  // forced colours or for members who do not tell its colours apart.
  function showSwitchStates() {
    for (const category of CATEGORIES) {
      const input = $('share-' + category);
      const show = () => { $('share-' + category + '-state').textContent = input.checked ? TEXT.on : TEXT.off; };
      input.addEventListener('change', show);
      show();
    }
  }

  function start() {
    fillCountries();
    copyDisclosures();
    showSwitchStates();
    for (const choice of choices()) {
      choice.addEventListener('click', () => { if (!busy) selectPanel(choice); });
    }
    $('join-form').addEventListener('submit', onJoinSubmit);
    $('signin-form').addEventListener('submit', onSigninSubmit);
    $('close-button').addEventListener('click', onClose);
    $('join-show-password').addEventListener('change', (event) => {
      const type = event.currentTarget.checked ? 'text' : 'password';
      $('join-password').type = type;
      $('join-password-confirm').type = type;
    });
    watchFields(joinChecks);
    watchFields(signinChecks);
    const confirm = $('join-password-confirm');
    $('join-password').addEventListener('input', () => {
      if (confirm.getAttribute('aria-invalid') === 'true') setFieldError(confirm, joinChecks['join-password-confirm'](confirm));
    });
    getBridge().catch((err) => {
      const banner = $('bridge-banner');
      banner.textContent = failureText(err);
      banner.hidden = false;
    });
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
  } else {
    start();
  }
})();
