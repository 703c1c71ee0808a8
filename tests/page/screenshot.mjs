// Renders the registration page as the agent's window shows it (820 wide),
// each screen whole, for the README: the join form, the sign-in form and the
// success screen, as registration-join.png, registration-signin.png and
// registration-done.png in docs/ (or in OUTPUT_DIR).
//   node tests/page/screenshot.mjs [OUTPUT_DIR] [--width=N]
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { ANSWERS, fillJoin, openPage, startBrowser } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const outputDir = args.find((a) => !a.startsWith('--')) || path.resolve(here, '../../docs');
const width = Number((args.find((a) => a.startsWith('--width=')) || '--width=820').slice(8));

const screens = {
  join: async () => {},
  signin: async (page) => { await page.locator('#tab-signin').click(); },
  done: async (page) => {
    await fillJoin(page, { on: ['internet', 'retail'] });
    await page.locator('#join-submit').click();
    await page.locator('#done').waitFor();
  },
};

const browser = await startBrowser();
try {
  for (const [name, reach] of Object.entries(screens)) {
    const view = await openPage(browser, { submit_registration: [ANSWERS.registered] }, { viewport: { width, height: 900 } });
    try {
      await reach(view.page);
      // No focus ring or caret in the picture.
      await view.page.evaluate(() => document.activeElement?.blur());
      const output = path.join(outputDir, `registration-${name}.png`);
      await view.page.screenshot({ path: output, fullPage: true });
      console.log(output);
    } finally {
      await view.close();
    }
  }
} finally {
  await browser.close();
}
