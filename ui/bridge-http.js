// The agent's bridge for the page opened in the member's own browser, where
// no window of the agent could be opened: the agent serves this folder on
// 127.0.0.1 under a one-time secret path, and the bridge's three methods
// travel as POSTs of their JSON arguments to that server. In the agent's own
// window the bridge is put in place by the window and this script does
// nothing. Loaded before registration.js, which finds the same
// window.zolvaneBridge either way.
'use strict';

(function () {
  if (window.zolvaneBridge || location.protocol !== 'http:' || location.hostname !== '127.0.0.1') return;

  const ALIVE_EVERY_MS = 15000;
  const GONE = 'This page is no longer connected to Zolvane Panel. Close it and choose “Complete registration…” in ' +
    'the Zolvane Panel menu, or start Zolvane Panel again.';
  const CLOSED = 'Zolvane Panel has what it needs. You can close this tab now.';

  // The secret folder this page was served from; every address below it
  // carries the secret.
  const base = new URL('./', location.href);
  const stringify = JSON.stringify;
  const slice = Array.prototype.slice;
  let aliveTimer = null;

  function post(path, body) {
    return fetch(new URL(path, base), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: body,
      cache: 'no-store',
      credentials: 'omit',
      redirect: 'error',
      referrerPolicy: 'no-referrer',
    });
  }

  // Resolves with the call's result; rejects with an Error carrying the
  // agent's failure text, or GONE when the agent no longer serves the page.
  async function call(method, args) {
    let response;
    try {
      response = await post('call/' + method, stringify(slice.call(args)));
    } catch (_) {
      throw new Error(GONE);
    }
    if (response.status === 410) throw new Error(GONE);
    let answer = null;
    try {
      answer = await response.json();
    } catch (_) {
      answer = null;
    }
    if (answer === null || typeof answer !== 'object') throw new Error('HTTP ' + response.status);
    if (Object.prototype.hasOwnProperty.call(answer, 'error')) throw new Error(String(answer.error));
    return answer.result;
  }

  // A tab cannot always close itself (one the desktop opened cannot): it
  // then says that the member may close it.
  function finish() {
    if (aliveTimer !== null) clearInterval(aliveTimer);
    aliveTimer = null;
    window.close();
    setTimeout(() => {
      const note = document.createElement('p');
      note.className = 'lead';
      note.setAttribute('role', 'status');
      note.textContent = CLOSED;
      const main = document.getElementById('main') || document.body;
      main.replaceChildren(note);
      document.title = CLOSED;
    }, 100);
  }

  const bridge = Object.freeze({
    submit_registration: function () { return call('submit_registration', arguments); },
    submit_login: function () { return call('submit_login', arguments); },
    close_window: function () {
      return call('close_window', arguments).then((result) => {
        finish();
        return result;
      });
    },
  });
  Object.defineProperty(window, 'zolvaneBridge', { value: bridge, writable: false, configurable: false, enumerable: true });

  // While the page is open the agent keeps serving it; a closed tab goes
  // quiet, and the agent stops after its idle time.
  aliveTimer = setInterval(() => { post('alive', '[]').catch(() => {}); }, ALIVE_EVERY_MS);
})();
