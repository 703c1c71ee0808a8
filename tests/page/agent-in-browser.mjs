// The built agent with no registration window to open: `zolvane_panel
// --register` serves the page on 127.0.0.1 and hands its address to the
// desktop's opener, which here is the test's own xdg-open (it writes the
// address to a file). Debian's Chromium, headless, then does what a member
// does in the browser: fills in the form, joins, and closes the page. The
// agent registers against the local endpoint, runs its upload pass and ends
// with status 0.
//
// Usage: node --test agent-in-browser.mjs, with ZOLVANE_AGENT (the built
// zolvane_panel), ZOLVANE_ENDPOINT (zolvane_local_endpoint), ZOLVANE_UI (the
// repository's ui/) and ZOLVANE_CHROMIUM set.
//
// Under Wine (scripts/test-windows.sh) the caller sets up the rest instead:
// ZOLVANE_AGENT_ARGV (the command as a JSON array, run with this process's
// environment), ZOLVANE_OPENED_FILE (where its opener writes the address),
// ZOLVANE_STATE_FILE, ZOLVANE_LOG_FILE, ZOLVANE_ENDPOINT_URL and
// ZOLVANE_CONTROL_TOKEN (an endpoint already running), and
// ZOLVANE_EXPECT_UPLOAD=1 when the agent's pass has visits to send.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, test } from 'node:test';
import { fillJoin, startBrowser } from './harness.mjs';

const UNDER_CALLER = Boolean(process.env.ZOLVANE_AGENT_ARGV);
const AGENT = process.env.ZOLVANE_AGENT;
const ENDPOINT = process.env.ZOLVANE_ENDPOINT;
const UI = process.env.ZOLVANE_UI;

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zolvane-browser-'));
const home = path.join(work, 'home');
const bin = path.join(work, 'install', 'bin');
const openerDir = path.join(work, 'opener');
const openedFile = process.env.ZOLVANE_OPENED_FILE || path.join(work, 'opened.txt');
const stateFile = process.env.ZOLVANE_STATE_FILE || path.join(home, '.local/share/ZolvanePanel/state.json');
const logFile = process.env.ZOLVANE_LOG_FILE || path.join(home, '.local/share/ZolvanePanel/logs/agent.log');
let endpoint = null;
let endpointUrl = null;
let controlToken = null;
let browser = null;

// Resolves once `check` gives something other than undefined; the agent and
// the endpoint are separate processes, so this looks again every 50 ms.
async function until(what, check, limitMs = 120000) {
  const started = Date.now();
  for (;;) {
    const value = await check();
    if (value !== undefined) return value;
    if (Date.now() - started > limitMs) throw new Error('gave up waiting for ' + what);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

function exited(child) {
  return new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
}

async function control(route) {
  const base = new URL(endpointUrl);
  const response = await fetch(new URL(route, base.origin), { headers: { 'X-Control-Token': controlToken } });
  return response.json();
}

before(async () => {
  if (UNDER_CALLER) {
    endpointUrl = process.env.ZOLVANE_ENDPOINT_URL;
    controlToken = process.env.ZOLVANE_CONTROL_TOKEN;
    browser = await startBrowser();
    return;
  }
  fs.mkdirSync(home, { recursive: true });
  fs.mkdirSync(bin, { recursive: true });
  // The agent looks for its resources beside itself and finds no module there.
  fs.copyFileSync(AGENT, path.join(bin, 'zolvane_panel'));
  fs.chmodSync(path.join(bin, 'zolvane_panel'), 0o755);
  fs.symlinkSync(path.resolve(UI), path.join(bin, 'ui'));
  fs.mkdirSync(openerDir);
  fs.writeFileSync(path.join(openerDir, 'xdg-open'),
    `#!/bin/sh\nprintf '%s' "$1" >"${openedFile}.tmp" && mv "${openedFile}.tmp" "${openedFile}"\n`, { mode: 0o755 });

  endpoint = spawn(ENDPOINT, ['--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: endpoint.stdout });
  for await (const line of lines) {
    if (line.startsWith('listening on ')) endpointUrl = line.slice('listening on '.length);
    if (line.startsWith('control token: ')) controlToken = line.slice('control token: '.length);
    if (endpointUrl && controlToken) break;
  }
  browser = await startBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (endpoint) endpoint.kill('SIGTERM');
  if (UNDER_CALLER) return;
  fs.rmSync(work, { recursive: true, force: true });
});

test('--register where no window can be opened: the member joins in the browser, the state becomes registered, and the pass uploads what there is', async () => {
  const before = (await control('/_control/requests')).length;
  const argv = UNDER_CALLER ? JSON.parse(process.env.ZOLVANE_AGENT_ARGV) : [path.join(bin, 'zolvane_panel'), '--register'];
  const env = UNDER_CALLER
    ? { ...process.env, ZOLVANE_LAMBDA_URL: endpointUrl }
    : { HOME: home, PATH: `${openerDir}:/usr/bin:/bin`, ZOLVANE_LAMBDA_URL: endpointUrl, LANG: 'C.UTF-8' };
  const agent = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'pipe'], env });
  let stderr = '';
  agent.stderr.on('data', (chunk) => { stderr += chunk; });
  const ended = exited(agent);

  const address = await until('the agent to open the page', () =>
    fs.existsSync(openedFile) ? fs.readFileSync(openedFile, 'utf8') : undefined);
  assert.match(address, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{64}\/registration\.html$/);

  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(address);
  await fillJoin(page, { email: 'browser.member@example.org', password: 'eight888', on: ['medical'] });
  await page.locator('#join-submit').click();
  await page.locator('#done').waitFor({ state: 'visible' });
  assert.match(await page.locator('#done-lead').textContent(), /now registered/);

  // Another page of the browser, holding the address, cannot call the agent.
  const foreign = await context.newPage();
  await foreign.goto('data:text/html,<p>elsewhere</p>');
  const refused = await foreign.evaluate(async (target) => {
    try {
      const r = await fetch(new URL('call/submit_login', target), {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '["a@example.org","x"]',
      });
      return 'answered ' + r.status;
    } catch (e) {
      return 'refused';
    }
  }, address);
  assert.equal(refused, 'refused');
  const requests = (await control('/_control/requests')).slice(before);
  assert.deepEqual(requests.map((r) => JSON.parse(r.body).action), ['registerUser']);

  await page.locator('#close-button').click();
  const { code } = await ended;
  assert.equal(code, 0, stderr);
  await context.close();

  const state = JSON.parse(fs.readFileSync(stateFile, 'utf8'));
  const stored = await control('/_control/stored');
  const member = stored.users.find((u) => u.email === 'browser.member@example.org');
  assert.ok(member, JSON.stringify(stored.users));
  assert.equal(state.registered, true);
  assert.equal(state.uid, member.uid);
  assert.equal(state.user_data.email, 'browser.member@example.org');
  assert.equal(state.data_sharing.medical, true);
  assert.equal('password' in state.user_data, false);

  if (process.env.ZOLVANE_EXPECT_UPLOAD === '1') {
    const sent = stored.batches.filter((b) => JSON.parse(b.body).clickstreamData.some((e) => e.uid === member.uid));
    assert.ok(sent.length > 0, 'the pass after the registration uploaded under the new uid');
  }
  const log = fs.readFileSync(logFile, 'utf8');
  assert.match(log, /opening the registration page in the default browser/);
  assert.doesNotMatch(log, /[0-9a-f]{64}/, 'the secret never reaches the log');
});
