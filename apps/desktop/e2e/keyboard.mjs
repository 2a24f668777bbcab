// The interface without a mouse: a walk with Tab, Shift+Tab, Enter, Space, Escape and the
// arrow keys only, from signing in to the about screen, with the focus always on something
// that shows it, never on the page's body; dialogs keep the focus inside and give it back.
import { expect, heading, openApp, snap } from './harness.mjs';

// The focused element's name and whether it shows its focus (an outline, or the ring of the
// field it sits in).
export function focusState(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body || el === document.documentElement) return { name: 'body', visible: false, inDialog: false };
    const name = (
      el.getAttribute('aria-label') ||
      el.labels?.[0]?.textContent ||
      el.textContent ||
      el.tagName
    ).trim();
    const shows = (node) => {
      const style = getComputedStyle(node);
      return (style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 1) || style.boxShadow !== 'none';
    };
    const ring = el.closest('.qv-field__control');
    return { name, visible: shows(el) || (ring !== null && shows(ring)), inDialog: el.closest('dialog[open]') !== null };
  });
}

async function focused(page, where) {
  // focus moves after a screen or dialog has rendered: give it that moment
  let state;
  for (let i = 0; i < 20; i++) {
    state = await focusState(page);
    if (state.name !== 'body') break;
    await page.waitForTimeout(50);
  }
  expect(state.name !== 'body', `${where}: the focus is on the page's body`);
  expect(state.visible, `${where}: "${state.name}" has the focus but does not show it`);
  return state;
}

const matches = (name, wanted) => (wanted instanceof RegExp ? wanted.test(name) : name === wanted);

// Tab (or Shift+Tab) until `wanted` has the focus, checking every stop on the way.
async function tabTo(page, wanted, { back = false, max = 30 } = {}) {
  const seen = [];
  for (let i = 0; i < max; i++) {
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
    const state = await focused(page, `${back ? 'Shift+Tab' : 'Tab'} towards ${wanted} (after ${seen.join(' → ') || 'nothing'})`);
    seen.push(state.name);
    if (matches(state.name, wanted)) return state;
  }
  throw new Error(`${wanted} was not reached; the focus went through: ${seen.join(' → ')}`);
}

// Arrow keys on a closed <select> until the option `label` is chosen.
async function arrowToOption(page, label) {
  for (let i = 0; i < 10; i++) {
    const chosen = await page.evaluate(() => document.activeElement?.selectedOptions?.[0]?.textContent);
    if (chosen === label) return;
    await page.keyboard.press('ArrowDown');
  }
  throw new Error(`the option ${label} was not reached with the arrow keys`);
}

// Tab round a dialog a full turn and more: the focus never leaves it.
async function checkTrapped(page, what) {
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press(i % 4 === 3 ? 'Shift+Tab' : 'Tab');
    const state = await focused(page, `${what}, Tab ${i + 1}`);
    expect(state.inDialog, `${what}: Tab took the focus out of the dialog to "${state.name}"`);
  }
}

export function register(test) {
  test('keyboard only: sign in, agree, start from the dialog, page through captures, change a setting, reach About', async (t) => {
    const page = await openApp(t, '&mockTimeScale=120');
    await heading(page, 'Sign in').waitFor();
    expect((await focused(page, 'sign-in')).name === 'Email', 'the sign-in screen opens on Email');
    await page.keyboard.type(t.api.values.DEMO_USER_PLAIN);
    await tabTo(page, 'Password');
    await page.keyboard.type(t.api.values.DEMO_PASSWORD);
    await tabTo(page, 'Sign in');
    await page.keyboard.press('Enter');

    await heading(page, 'Before you start').waitFor();
    await focused(page, 'the notice');
    await tabTo(page, 'I agree, continue');
    await page.keyboard.press('Space');

    await page.getByTestId('user-name').waitFor();
    await focused(page, 'the main screen');
    await tabTo(page, 'Start');
    await page.keyboard.press('Enter');
    await heading(page, 'Start tracking').waitFor();
    await page.getByRole('option', { name: 'Website redesign' }).waitFor({ state: 'attached' });
    expect((await focused(page, 'the start dialog')).name === 'Project', 'the start dialog opens on Project');
    await arrowToOption(page, 'Website redesign');
    await tabTo(page, 'Task');
    await page.getByRole('option', { name: 'Draft the landing page' }).waitFor({ state: 'attached' });
    await arrowToOption(page, 'Draft the landing page');
    await checkTrapped(page, 'the start dialog');
    await tabTo(page, 'Next');
    await page.keyboard.press('Enter');
    await heading(page, 'What are you working on?').waitFor();
    await focused(page, 'the task prompt');
    await checkTrapped(page, 'the task prompt');
    await tabTo(page, 'Start tracking');
    await page.keyboard.press('Enter');
    await page.getByTestId('tracker-status').getByText('Tracking').waitFor();
    await page.locator('dialog[open]').waitFor({ state: 'detached' });
    const back = await focused(page, 'after the dialog closed');
    expect(back.name === 'Stop', `the focus went back to the button that opened the dialog (now Stop), not to "${back.name}"`);

    // the captures of the run, one by one in the viewer
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="capture"]').length >= 3, null, { timeout: 20_000 });
    const count = await page.getByTestId('capture').count();
    const thumb = await tabTo(page, /^View the capture of .* full size$/);
    await page.keyboard.press('Enter');
    await page.getByTestId('viewer-position').getByText(`1 of ${count}`).waitFor();
    expect((await focused(page, 'the viewer')).name === 'Close', 'the viewer opens on Close');
    await page.keyboard.press('ArrowRight');
    await page.getByTestId('viewer-position').getByText(`2 of ${count}`).waitFor();
    await page.keyboard.press('ArrowRight');
    await page.getByTestId('viewer-position').getByText(`3 of ${count}`).waitFor();
    await page.keyboard.press('ArrowLeft');
    await page.getByTestId('viewer-position').getByText(`2 of ${count}`).waitFor();
    await checkTrapped(page, 'the viewer');
    await page.keyboard.press('Escape');
    await page.getByTestId('viewer-position').waitFor({ state: 'detached' });
    const closed = await focused(page, 'after the viewer closed');
    expect(closed.name === thumb.name, `the focus went back to "${thumb.name}", not to "${closed.name}"`);

    // a setting, through the menu
    await tabTo(page, 'Menu', { back: true });
    await page.keyboard.press('Enter');
    expect((await focused(page, 'the menu')).name === 'Settings', 'the menu opens on Settings');
    await page.keyboard.press('Enter');
    await heading(page, 'Settings').waitFor();
    await focused(page, 'the settings screen');
    const box = page.getByLabel('Minimise to tray');
    const before = await box.isChecked();
    await tabTo(page, /^Minimise to tray/);
    await page.keyboard.press('Space');
    await page.getByTestId('save-status').getByText('Saved.').waitFor();
    expect((await box.isChecked()) !== before, 'Space changed the setting');
    await focused(page, 'after saving');

    // back to the main screen, then About through the menu
    await tabTo(page, 'Back to the main window', { back: true });
    await page.keyboard.press('Enter');
    await page.getByTestId('user-name').waitFor();
    await focused(page, 'the main screen again');
    await tabTo(page, 'Menu');
    await page.keyboard.press('Enter');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    expect((await focused(page, 'the menu')).name === 'About Quorvel', 'two steps down is About Quorvel');
    await page.keyboard.press('Enter');
    await heading(page, 'About').waitFor();
    await focused(page, 'the about screen');
  });

  test('live regions: errors, the status and the countdown are announced politely, the countdown once a minute', async (t) => {
    const page = await openApp(t);
    await page.getByLabel('Email').fill(t.api.values.DEMO_USER_PLAIN);
    await page.getByLabel('Password', { exact: true }).fill('wrong');
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    const refused = page.getByText('Email or password is incorrect.');
    await refused.waitFor();
    const politeError = await refused.evaluate((el) => {
      const region = el.closest('[role="status"], [role="alert"], [aria-live]');
      return region !== null && region.getAttribute('role') !== 'alert' && (region.getAttribute('aria-live') ?? 'polite') === 'polite';
    });
    expect(politeError, 'the sign-in error is announced politely');
    await page.getByLabel('Password', { exact: true }).fill(t.api.values.DEMO_PASSWORD);
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await page.getByRole('button', { name: 'I agree, continue' }).click();
    await page.getByTestId('user-name').waitFor();
    // the header's status (tracking, offline) sits in a polite live region
    const polite = await page.getByTestId('tracker-status').evaluate((el) => {
      const region = el.closest('[role="status"]');
      return region !== null && (region.getAttribute('aria-live') ?? 'polite') === 'polite';
    });
    expect(polite, 'the tracker status is in a polite live region');
    const offline = await page.locator('.qv-net').evaluate((el) => el.closest('[role="status"]') !== null);
    expect(offline, 'online and offline are announced with it');
    await page.getByRole('button', { name: 'Start', exact: true }).click();
    await page.getByLabel('Project', { exact: true }).selectOption({ label: 'Website redesign' });
    await page.getByLabel('Task', { exact: true }).selectOption({ label: 'Draft the landing page' });
    await page.getByRole('button', { name: 'Next' }).click();
    await page.getByRole('button', { name: 'Start tracking' }).click();
    await page.getByTestId('countdown').waitFor();
    // what the live region says over three seconds: the visible countdown ticks, it does not
    const announced = await page.evaluate(async () => {
      const region = document.querySelector('[data-testid="countdown-announcement"]');
      const ticking = document.querySelector('[data-testid="countdown"]');
      const texts = new Set();
      const shown = new Set();
      for (let i = 0; i < 7; i++) {
        texts.add(region.textContent);
        shown.add(ticking.textContent);
        await new Promise((resolve) => setTimeout(resolve, 500));
      }
      return { role: region.getAttribute('role'), live: region.closest('[aria-live="assertive"]') === null, texts: [...texts], shown: shown.size };
    });
    expect(announced.role === 'status' && announced.live, 'the countdown is announced as a polite status');
    expect(/^Next capture within \d+ minutes?$/.test(announced.texts[0]), `announced: ${announced.texts.join(' / ')}`);
    expect(announced.shown >= 2 && announced.texts.length <= 2, `in 3 s the countdown showed ${announced.shown} values and announced ${announced.texts.length}`);
    // errors are polite statuses too
    const errors = await page.evaluate(() => document.querySelectorAll('[role="alert"], [aria-live="assertive"]').length);
    expect(errors === 0, 'nothing on the page interrupts a screen reader');
  });

  test('a copy installed by the system package leaves updates to the software centre', async (t) => {
    const page = await openApp(t, '&mockInstall=system&mockUpdate=2.1.0');
    await page.getByLabel('Email').fill(t.api.values.DEMO_USER_PLAIN);
    await page.getByLabel('Password', { exact: true }).fill(t.api.values.DEMO_PASSWORD);
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await page.getByRole('button', { name: 'I agree, continue' }).click();
    await page.getByRole('button', { name: 'Menu' }).click();
    await page.getByRole('menuitem', { name: 'Check for updates' }).click();
    await heading(page, 'About').waitFor();
    await page.getByTestId('updates-by-system').getByText("Updates come from your system's software centre.").waitFor();
    expect((await page.getByRole('button', { name: 'Check for updates' }).count()) === 0, 'no check of its own');
    expect((await page.getByTestId('update-available').count()) === 0, 'nothing offered');
    await snap(page, 'about-system-package-650');
  });
}
