// Quick look at the screens against the simulated core only (no web API).
import { chromium } from 'playwright-core';
import { mkdir } from 'node:fs/promises';
import { resolve } from 'node:path';
import { serveDirectory } from './static-server.mjs';

const here = resolve(import.meta.dirname, '..');
const out = resolve(here, 'test-results/screens');
await mkdir(out, { recursive: true });
const site = await serveDirectory(resolve(here, process.argv[2] ?? 'dist'));
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const height = Number(process.env.H ?? 650);
const page = await browser.newPage({ viewport: { width: 460, height } });
page.on('console', (m) => console.log('console:', m.type(), m.text()));
page.on('pageerror', (e) => console.log('pageerror:', e.message));
await page.goto(`${site.origin}/?mockApiOrigin=http://127.0.0.1:9`);
await page.getByRole('heading', { name: 'Sign in' }).waitFor();
await page.screenshot({ path: `${out}/sign-in-${height}.png` });
await page.getByRole('button', { name: 'Sign in' }).click();
await page.screenshot({ path: `${out}/sign-in-invalid-${height}.png` });
await page.getByLabel('Email').fill('ann@example.com');
await page.getByLabel('Password', { exact: true }).fill('x');
await page.getByRole('button', { name: 'Sign in' }).click();
await page.getByText("Can't reach Quorvel").waitFor();
await page.screenshot({ path: `${out}/sign-in-error-${height}.png` });
await browser.close();
await site.close();
