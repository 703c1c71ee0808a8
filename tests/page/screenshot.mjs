// Renders the registration page as the agent's window shows it (820 x 900)
// into docs/registration-page.png, for the README.
//   node tests/page/screenshot.mjs [OUTPUT.png] [--full] [--width=N]
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openPage, startBrowser } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const output = args.find((a) => !a.startsWith('--')) || path.resolve(here, '../../docs/registration-page.png');
const width = Number((args.find((a) => a.startsWith('--width=')) || '--width=820').slice(8));

const browser = await startBrowser();
try {
  const view = await openPage(browser, {}, { viewport: { width, height: 900 } });
  await view.page.screenshot({ path: output, fullPage: args.includes('--full') });
  console.log(output);
} finally {
  await browser.close();
}
