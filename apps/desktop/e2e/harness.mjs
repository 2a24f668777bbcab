// What the browser tests share: checks, opening the app, signing in, screenshots.
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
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

// A screenshot; every screen shown at the window's usual size (460 × 650) is first checked by
// the accessibility engine (`check: false` for a moment that passes while the engine runs).
export async function snap(page, name, { check = true } = {}) {
  const size = page.viewportSize();
  if (check && size?.width === 460 && size?.height === 650) await checkAccessibility(page, name);
  await page.screenshot({ path: `${shots}/${name}.png` });
}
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

// The accessibility engine's rules for WCAG 2.1 A and AA (colour contrast among them), run on
// the page as it is: a serious or critical violation fails the test, with where it is.
const axeSource = readFile(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
export async function checkAccessibility(page, screen) {
  const size = page.viewportSize();
  if (size?.width !== 460 || size?.height !== 650) await page.setViewportSize({ width: 460, height: 650 });
  // evaluated through the driver, which the page's script policy does not restrict
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(await axeSource);
  // transitions finished, so that colours are read as they end up
  await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {}))));
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, {
      runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] },
      resultTypes: ['violations'],
    });
    return result.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => `${n.target.join(' ')}${n.failureSummary ? ` — ${n.failureSummary.split('\n').slice(1).join(' ').trim()}` : ''}`).join('; ')}`);
  });
  if (size && (size.width !== 460 || size.height !== 650)) await page.setViewportSize(size);
  expect(violations.length === 0, `${screen}: ${violations.join(' | ')}`);
}
