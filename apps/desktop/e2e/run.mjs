// Browser end-to-end tests of the interface: the built pages (simulated core) in
// Debian's chromium against the real development server. Prints "N passed, N failed" last.
import { chromium } from 'playwright-core';
import { mkdir } from 'node:fs/promises';
import { resolve } from 'node:path';
import { startDevserver } from './devserver.mjs';
import { shots } from './harness.mjs';
import { register as signInTests } from './sign-in.mjs';
import { register as screenTests } from './screens.mjs';
import { register as mainScreenTests } from './main-screen.mjs';
import { register as keyboardTests } from './keyboard.mjs';
import { serveDirectory } from './static-server.mjs';

const here = resolve(import.meta.dirname, '..');
const dist = resolve(process.env.UI_DIST ?? resolve(here, 'test-results/e2e-dist'));
const devserverBinary = process.env.QUORVEL_DEVSERVER;
const only = process.env.E2E_ONLY ?? '';
// generous: the full test run has this suite beside the sanitizer build and the other suites
const TEST_TIMEOUT = 120_000;

if (!devserverBinary) {
  console.error('QUORVEL_DEVSERVER must name the development server binary');
  console.log('0 passed, 1 failed');
  process.exit(1);
}
await mkdir(shots, { recursive: true });

const tests = [];
const test = (name, fn) => tests.push({ name, fn });
signInTests(test);
screenTests(test);
mainScreenTests(test);
keyboardTests(test);

// ---------------------------------------------------------------------------

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  args: [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ],
});
const site = await serveDirectory(dist);
let passed = 0;
let failed = 0;
try {
  for (const { name, fn } of tests) {
    if (only && !name.includes(only)) continue;
    const api = await startDevserver(devserverBinary);
    const context = await browser.newContext({ viewport: { width: 460, height: 650 } });
    context.setDefaultTimeout(20_000);
    const logs = [];
    const t = { api, site: site.origin, context, log: (line) => logs.push(line) };
    try {
      let timer;
      await Promise.race([
        fn(t),
        new Promise((_, reject) => {
          timer = setTimeout(() => reject(new Error('the test took too long')), TEST_TIMEOUT);
        }),
      ]).finally(() => clearTimeout(timer));
      passed++;
      console.log(`ok   ${name}`);
    } catch (error) {
      failed++;
      console.log(`FAIL ${name}\n     ${error instanceof Error ? error.message.split('\n').slice(0, 6).join('\n     ') : error}`);
      for (const line of logs) console.log(`     ${line}`);
      const pages = context.pages();
      if (pages.length) await pages[pages.length - 1].screenshot({ path: `${shots}/failed-${passed + failed}.png` }).catch(() => {});
    } finally {
      await context.close();
      await api.stop();
    }
  }
} finally {
  await site.close();
  await browser.close();
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
