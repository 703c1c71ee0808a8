// Shared set-up of the page tests: Debian's Chromium driven headless by
// playwright-core, the registration page loaded from its file:// URI, and a
// stub of the agent's bridge that records every call and answers as planned.
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI_DIR = path.resolve(here, '../../ui');
export const PAGE_URL = pathToFileURL(path.join(UI_DIR, 'registration.html')).href;
export const UI_URL_PREFIX = pathToFileURL(UI_DIR).href + '/';

export const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
export const CATEGORIES = ['automotive', 'internet', 'medical', 'retail', 'entertainment'];

// The answers the agent gives, as the bridge hands them to the page.
export const ANSWERS = {
  registered: { result: { success: true, uid: 'c0ffee00-0000-4000-8000-000000000001', isExistingUser: false } },
  registeredExisting: { result: { success: true, uid: 'c0ffee00-0000-4000-8000-000000000002', isExistingUser: true } },
  loggedIn: { result: { success: true, uid: 'c0ffee00-0000-4000-8000-000000000003' } },
  invalidCredentials: { result: { success: false, error: 'Invalid email or password.' } },
  networkError: { result: { success: false, error: 'Network error: Could not resolve host: collector.zolvane.invalid' } },
  legacy: {
    result: {
      success: false,
      legacyUser: true,
      error: "This email is registered but doesn't have a password on file yet. Please use the full registration form to add one.",
    },
  },
  serverDown: { result: { success: false, error: 'HTTP 503: Service Unavailable' } },
  closed: { result: null },
};

export async function startBrowser() {
  // Playwright gives every launch a fresh, empty user-data-dir of its own.
  return chromium.launch({
    executablePath: process.env.ZOLVANE_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// Runs in the page before any of its scripts. `plan` maps each bridge
// method to a list of steps taken in order (the last one repeats):
//   {result}         resolve with a copy of result
//   {reject: text}   reject with an Error carrying text
//   {delayMs}        settle after that many milliseconds
//   {hold: true}     settle only when the test calls __bridgeStub.release()
// `absent` leaves the bridge out; `late` leaves it out until the test calls
// __bridgeStub.install().
function installBridgeStub(plan) {
  const calls = [];
  const held = [];
  const steps = {
    submit_registration: [...(plan.submit_registration || [])],
    submit_login: [...(plan.submit_login || [])],
    close_window: [...(plan.close_window || [])],
  };
  const answer = (method, args) => {
    calls.push({ method, args: JSON.parse(JSON.stringify(args)) });
    const queue = steps[method];
    const step = queue.length > 1 ? queue.shift() : queue[0];
    if (!step) return Promise.reject(new Error(`stub bridge: no answer planned for ${method}`));
    return new Promise((resolve, reject) => {
      const settle = () => {
        if (step.reject !== undefined) reject(new Error(step.reject));
        else resolve(step.result === undefined ? null : JSON.parse(JSON.stringify(step.result)));
      };
      if (step.hold) held.push(settle);
      else if (step.delayMs) setTimeout(settle, step.delayMs);
      else settle();
    });
  };
  const bridge = Object.freeze({
    submit_registration: (form) => answer('submit_registration', [form]),
    submit_login: (email, password) => answer('submit_login', [email, password]),
    close_window: () => answer('close_window', []),
  });
  const install = () => Object.defineProperty(window, 'zolvaneBridge', { value: bridge, enumerable: true });
  Object.defineProperty(window, '__bridgeStub', {
    value: Object.freeze({
      calls,
      install,
      release() {
        const count = held.length;
        while (held.length) held.shift()();
        return count;
      },
    }),
  });
  if (!plan.absent && !plan.late) install();
}

// A fake clock for the page that stands still from its first script on:
// its time moves only by clock.runFor. An installed clock left running
// follows the real one, so a test slowed down by a loaded machine would see
// the page's own waits (the bridge's 3 s, the slow call's 10 s) run out
// between two of its steps.
export async function stillClock(page) {
  const start = Date.UTC(2026, 0, 5, 9, 0, 0);
  await page.clock.install({ time: start });
  await page.clock.pauseAt(start + 1000);
}

// Opens the page in a fresh context. Every request is recorded; any that is
// not for a file under ui/ is aborted and kept in `foreign`.
export async function openPage(browser, plan = {}, options = {}) {
  const context = await browser.newContext({ viewport: options.viewport || { width: 820, height: 900 } });
  const requests = [];
  const foreign = [];
  await context.route('**/*', (route) => {
    const url = route.request().url();
    requests.push(url);
    if (url.startsWith(UI_URL_PREFIX)) return route.continue();
    foreign.push(url);
    return route.abort('blockedbyclient');
  });
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error.message));
  if (options.beforeLoad) await options.beforeLoad(page);
  await page.addInitScript(installBridgeStub, plan);
  await page.goto(PAGE_URL);
  return {
    page,
    context,
    requests,
    foreign,
    pageErrors,
    calls: () => page.evaluate(() => window.__bridgeStub.calls),
    release: () => page.evaluate(() => window.__bridgeStub.release()),
    installBridge: () => page.evaluate(() => window.__bridgeStub.install()),
    close: () => context.close(),
  };
}

// Fills the join form the way a member would. Unnamed fields stay as they
// are; `on` lists the research areas to switch on.
export async function fillJoin(page, fields = {}) {
  const f = { email: 'member@example.com', password: 'correct horse', consent: true, ...fields };
  if (f.confirm === undefined) f.confirm = f.password;
  const form = page.locator('#panel-join');
  await form.getByLabel('E-mail address', { exact: true }).fill(f.email);
  await form.getByLabel('Password', { exact: true }).fill(f.password);
  await form.getByLabel('Repeat the password').fill(f.confirm);
  if (f.year !== undefined) await form.getByLabel('Year of birth').fill(f.year);
  if (f.gender !== undefined) await form.getByLabel('Gender').selectOption(f.gender);
  if (f.country !== undefined) await form.getByLabel('Country').selectOption(f.country);
  if (f.postcode !== undefined) await form.getByLabel('Postcode').fill(f.postcode);
  for (const category of f.on || []) await form.getByRole('switch', { name: category, exact: false }).check();
  if (f.consent) await form.getByLabel('I have read what the panel collects').check();
}

export async function fillSignin(page, email, password, { consent = true } = {}) {
  await page.locator('#tab-signin').click();
  const form = page.locator('#panel-signin');
  await form.getByLabel('E-mail address').fill(email);
  await form.getByLabel('Password').fill(password);
  if (consent) await form.getByLabel('I have read what the panel collects').check();
}

// Where an element stands in the window: whether it is wholly inside the
// viewport, and whether it has the focus.
export function placement(page, selector) {
  return page.locator(selector).evaluate((el) => {
    const r = el.getBoundingClientRect();
    return {
      // A pixel's leeway for sub-pixel positions.
      inView: r.height > 0 && r.top >= -1 && r.bottom <= window.innerHeight + 1 && r.left >= -1 && r.right <= window.innerWidth + 1,
      focused: document.activeElement === el,
    };
  });
}

export function text(page, selector) {
  return page.locator(selector).evaluate((el) => el.textContent.trim());
}
