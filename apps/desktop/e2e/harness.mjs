// What the browser tests share: checks, opening the app, signing in, screenshots.
import { resolve } from 'node:path';

export const shots = resolve(import.meta.dirname, '..', 'test-results/screens');

export class Check extends Error {}
export function expect(condition, message) {
  if (!condition) throw new Check(message);
}

// Opens the interface with the simulated core pointed at this test's server.
export async function openApp(t, query = '') {
  const page = await t.context.newPage();
  page.on('pageerror', (error) => t.log(`page error: ${error.message}`));
  await page.goto(`${t.site}/?mockApiOrigin=${encodeURIComponent(t.api.origin)}${query}#/`);
  return page;
}

export const heading = (page, name) => page.getByRole('heading', { name, exact: true });

export async function signIn(page, email, password, { remember = true } = {}) {
  await heading(page, 'Sign in').waitFor();
  await page.getByLabel('Email').fill(email);
  await page.getByLabel('Password', { exact: true }).fill(password);
  const box = page.getByLabel('Remember me');
  if ((await box.isChecked()) !== remember) await box.click();
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
}

export const snap = (page, name) => page.screenshot({ path: `${shots}/${name}.png` });
export const simulation = (page, fn, arg) => page.evaluate(fn, arg);
export const sessionStorageDump = (page) => page.evaluate(() => JSON.stringify({ ...sessionStorage }));

// Screenshots at the window's usual size and at its smallest; a page taller than
// the small window is also shown scrolled to its end.
export async function snapBoth(page, name) {
  await snap(page, `${name}-650`);
  await page.setViewportSize({ width: 460, height: 480 });
  await snap(page, `${name}-480`);
  const scrolls = await page.evaluate(() => document.documentElement.scrollHeight > window.innerHeight + 1);
  if (scrolls && (await page.locator('dialog[open]').count()) === 0) {
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await snap(page, `${name}-480-end`);
    await page.evaluate(() => window.scrollTo(0, 0));
  }
  await page.setViewportSize({ width: 460, height: 650 });
}
