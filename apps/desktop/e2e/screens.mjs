// The tracking screen and its dialogs, settings, about and permissions, and where the
// focus goes after each refused input.
import { expect, heading, openApp, signIn, simulation, snap, snapBoth } from './harness.mjs';
import { totp } from './totp.mjs';

// Signs in and agrees to the notice; resolves on the tracking screen.
async function toMain(t, query = '', { email = t.api.values.DEMO_USER_PLAIN, organisation = null } = {}) {
  const page = await openApp(t, query);
  await signIn(page, email, t.api.values.DEMO_PASSWORD);
  if (organisation) {
    await heading(page, 'Choose an organisation').waitFor();
    await page.getByRole('button', { name: organisation }).click();
  }
  await heading(page, 'Before you start').waitFor();
  await page.getByRole('button', { name: 'I agree, continue' }).click();
  await page.getByTestId('user-name').waitFor();
  return page;
}

// Records the commands the page sends to the simulated core.
async function recordCommands(page) {
  await page.evaluate(() => {
    const core = window.__quorvelSimulation;
    const invoke = core.invoke.bind(core);
    window.__commands = [];
    core.invoke = (cmd, args) => {
      window.__commands.push({ cmd, args });
      return invoke(cmd, args);
    };
  });
  return () => page.evaluate(() => window.__commands);
}

const snapshotOf = (page) => simulation(page, () => window.__quorvelSimulation.invoke('tracker_snapshot', {}));
const dialog = (page) => page.locator('dialog[open]');
const focusedLabel = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return 'body';
    return el.labels?.[0]?.textContent?.trim() || el.getAttribute('aria-label') || el.textContent?.trim() || el.tagName;
  });

// Nothing cut off sideways and no two of the named things on top of each other.
async function checkLayout(page, selectors) {
  const problems = await page.evaluate((sels) => {
    const out = [];
    const width = document.documentElement.clientWidth;
    if (document.documentElement.scrollWidth > width) out.push(`page scrolls sideways (${document.documentElement.scrollWidth} > ${width})`);
    const boxes = [];
    for (const sel of sels) {
      for (const el of document.querySelectorAll(sel)) {
        const r = el.getBoundingClientRect();
        if (r.width === 0 || r.height === 0) continue;
        if (r.right > width + 0.5) out.push(`${sel} is cut off at the right`);
        boxes.push({ sel, r });
      }
    }
    for (let i = 0; i < boxes.length; i++) {
      for (let j = i + 1; j < boxes.length; j++) {
        const a = boxes[i].r;
        const b = boxes[j].r;
        const overlap = Math.min(a.right, b.right) - Math.max(a.left, b.left) > 1 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 1;
        const nested = (x, y) => x.left <= y.left && x.right >= y.right && x.top <= y.top && x.bottom >= y.bottom;
        if (overlap && !nested(a, b) && !nested(b, a)) out.push(`${boxes[i].sel} overlaps ${boxes[j].sel}`);
      }
    }
    return out;
  }, selectors);
  expect(problems.length === 0, problems.join('; '));
}

const MAIN_PARTS = ['.qv-header', '.qv-banner', '.qv-current', '.qv-capture', '.qv-captures > h2', '.qv-captures > p'];

export function register(test) {
  test('starts from the dialog with the only project pre-selected, then switches task', async (t) => {
    const page = await toMain(t, '', { email: t.api.values.DEMO_USER_MULTI_ORGANISATION, organisation: 'Globex Labs' });
    await page.getByText('Choose a project and task, then start tracking.').waitFor();
    await page.getByText('Nothing captured for this task today.').waitFor();
    await snapBoth(page, 'main-stopped');
    await checkLayout(page, MAIN_PARTS);
    const commands = await recordCommands(page);
    await page.getByRole('button', { name: 'Start', exact: true }).click();
    await heading(page, 'Start tracking').waitFor();
    const project = page.getByLabel('Project', { exact: true });
    await page.waitForFunction(() => document.querySelector('#start-project')?.selectedOptions[0]?.textContent === 'Research');
    expect((await focusedLabel(page)) === 'Project', `focus in the start dialog is on ${await focusedLabel(page)}`);
    await snapBoth(page, 'start-dialog');
    // Without a task choice "Next" asks for one.
    await page.getByRole('button', { name: 'Next' }).click();
    await page.getByText('Please select a task.').waitFor();
    await page.getByLabel('Task', { exact: true }).selectOption({ label: 'Summarise the user survey' });
    await page.getByRole('button', { name: 'Next' }).click();
    await heading(page, 'What are you working on?').waitFor();
    expect((await page.getByLabel('Task', { exact: true }).inputValue()) === 'Summarise the user survey', 'the prompt is pre-filled');
    expect((await page.getByLabel('Ask me again').inputValue()) === '15', 'the reminder shows the organisation value');
    await snapBoth(page, 'task-prompt');
    await page.getByRole('button', { name: 'Start tracking' }).click();
    await page.getByTestId('tracker-status').getByText('Tracking').waitFor();
    await page.getByTestId('countdown').waitFor();
    expect((await page.getByTestId('current-project').innerText()) === 'Research', 'the card shows the project');
    expect(project && (await dialog(page).count()) === 0, 'the dialog closed');
    const started = await snapshotOf(page);
    expect(started.target.taskId === 'tsk-survey', `target ${JSON.stringify(started.target)}`);
    const prefs = await simulation(page, () => window.__quorvelSimulation.invoke('preferences_get', {}));
    expect(prefs.lastSelection?.taskId === 'tsk-survey' && prefs.lastSelection.organisationId === 'org-globex', 'lastSelection is kept');
    await snapBoth(page, 'main-tracking');
    await checkLayout(page, MAIN_PARTS);

    // Switch to a new task: tracking stops with "task-change" before it starts again.
    await page.evaluate(() => (window.__commands.length = 0));
    await page.getByRole('button', { name: 'Change task' }).click();
    await heading(page, 'What are you working on?').waitFor();
    expect((await page.getByLabel('Task', { exact: true }).inputValue()) === 'Summarise the user survey', 'the current task is pre-filled');
    await page.getByLabel('Task', { exact: true }).fill('Plan the interviews');
    await page.getByText('No open task matches. Quorvel will add this one as a new task.').waitFor();
    await page.getByRole('button', { name: 'Switch task' }).click();
    await page.getByTestId('current-task').getByText('Plan the interviews').waitFor();
    const sent = (await commands()).map((c) => (c.cmd === 'tracker_stop' ? `stop:${c.args.reason}` : c.cmd));
    const stop = sent.indexOf('stop:task-change');
    expect(stop >= 0 && stop < sent.indexOf('tracker_start'), `commands: ${sent.join(', ')}`);
    const switched = await snapshotOf(page);
    expect(switched.target.taskId?.startsWith('tsk-') && switched.target.customTaskName === null, 'the server made it a task');
  });

  test('with two projects none is pre-selected; a typed task in another case is the open task', async (t) => {
    const page = await toMain(t);
    await page.getByRole('button', { name: 'Start', exact: true }).click();
    await heading(page, 'Start tracking').waitFor();
    await page.getByRole('option', { name: 'Mobile app' }).waitFor({ state: 'attached' });
    expect((await page.getByLabel('Project', { exact: true }).inputValue()) === '', 'no project is pre-selected');
    expect(await page.getByRole('button', { name: 'Next' }).isDisabled(), '"Next" waits for a project');
    await page.getByLabel('Project', { exact: true }).selectOption({ label: 'Mobile app' });
    await page.getByText("You don't have any task(s) in this project.").waitFor();
    // A reload keeps the selection.
    await page.getByRole('button', { name: 'Reload projects' }).click();
    await page.waitForFunction(() => !document.querySelector('[aria-label="Reload projects"]').disabled);
    await page.getByText("You don't have any task(s) in this project.").waitFor();
    expect((await page.getByLabel('Project', { exact: true }).inputValue()) === 'prj-mobile', 'the reload kept the project');
    await page.getByLabel('Project', { exact: true }).selectOption({ label: 'Website redesign' });
    await page.getByLabel('Task', { exact: true }).selectOption({ label: 'Type a new task…' });
    await page.getByRole('button', { name: 'Next' }).click();
    await heading(page, 'What are you working on?').waitFor();
    await page.getByLabel('Task', { exact: true }).fill('fix the NAVIGATION bar');
    await page.getByRole('button', { name: 'Fix the navigation bar' }).waitFor();
    await page.getByRole('button', { name: 'Start tracking' }).click();
    await page.getByTestId('tracker-status').getByText('Tracking').waitFor();
    const snapshot = await snapshotOf(page);
    expect(snapshot.target.taskId === 'tsk-navbar' && snapshot.target.taskLabel === 'Fix the navigation bar', JSON.stringify(snapshot.target));
  });

  test('with the server out of reach a typed task starts as a custom task name', async (t) => {
    const page = await toMain(t);
    await page.getByRole('button', { name: 'Start', exact: true }).click();
    await page.getByLabel('Project', { exact: true }).selectOption({ label: 'Website redesign' });
    await page.getByLabel('Task', { exact: true }).selectOption({ label: 'Type a new task…' });
    await page.getByRole('button', { name: 'Next' }).click();
    await heading(page, 'What are you working on?').waitFor();
    await simulation(page, () => window.__quorvelSimulation.setOnline(false));
    // Chromium retries a request whose reused connection closes, so every try is dropped.
    await t.api.control('POST', '/faults', { route: 'POST /api/v1/organisations/org-acme/me/tasks/resolve', drop: true, count: 10 });
    await page.getByLabel('Task', { exact: true }).fill('Write the release notes');
    await page.getByRole('button', { name: 'Start tracking' }).click();
    // the tracker's state and the connection are two facts
    await page.getByTestId('tracker-status').getByText('Tracking').waitFor();
    await page.getByTestId('connection-line').getByText('Offline — captures wait on this computer').waitFor();
    const snapshot = await snapshotOf(page);
    expect(
      snapshot.target.taskId === null && snapshot.target.customTaskName === 'Write the release notes',
      JSON.stringify(snapshot.target),
    );
    await page.locator('.qv-net', { hasText: 'Offline' }).waitFor();
    expect(
      (await page.locator('.qv-net').getAttribute('title')) === 'No connection: captures wait on this computer',
      'the offline tooltip',
    );
    await snapBoth(page, 'main-offline');
  });

  test('captures appear and the viewer pages through them with buttons and arrow keys', async (t) => {
    const page = await toMain(t, '&mockTimeScale=120');
    await page.getByRole('button', { name: 'Start', exact: true }).click();
    await page.getByLabel('Project', { exact: true }).selectOption({ label: 'Website redesign' });
    await page.getByLabel('Task', { exact: true }).selectOption({ label: 'Draft the landing page' });
    await page.getByRole('button', { name: 'Next' }).click();
    await page.getByRole('button', { name: 'Start tracking' }).click();
    await page.getByText('No captures yet for this task today. The first one is taken during the first interval.').waitFor();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="capture"]').length >= 3, null, { timeout: 20_000 });
    await page.getByText('Uploaded').first().waitFor();
    const bars = page.locator('.qv-bars').first();
    expect(/^Keyboard \d+, mouse \d+$/.test(await bars.getAttribute('aria-label')), 'the bars are labelled');
    expect(/^Keyboard: \d+ · Mouse: \d+$/.test(await bars.getAttribute('title')), 'the bars are titled');
    expect((await page.locator('.qv-capture__window').first().innerText()) === 'Quarterly report – Editor', 'the window title');
    await simulation(page, () => window.__quorvelSimulation.invoke('tracker_stop', { reason: 'user' }));
    await page.getByTestId('tracker-status').getByText('Stopped').waitFor();
    await snapBoth(page, 'main-captures');
    await checkLayout(page, MAIN_PARTS);
    const count = await page.getByTestId('capture').count();
    await page.getByRole('button', { name: /^View the capture of .* full size$/ }).first().click();
    await page.getByTestId('viewer-position').getByText(`1 of ${count}`).waitFor();
    await page.getByRole('img', { name: 'Screenshot: Quarterly report – Editor' }).waitFor();
    expect((await focusedLabel(page)) === 'Close', `focus in the viewer is on ${await focusedLabel(page)}`);
    await snapBoth(page, 'capture-viewer');
    await page.keyboard.press('ArrowRight');
    await page.getByTestId('viewer-position').getByText(`2 of ${count}`).waitFor();
    await page.getByRole('button', { name: 'Older' }).click();
    await page.getByTestId('viewer-position').getByText(`3 of ${count}`).waitFor();
    await page.keyboard.press('ArrowLeft');
    await page.getByRole('button', { name: 'Newer' }).click();
    await page.getByTestId('viewer-position').getByText(`1 of ${count}`).waitFor();
    expect(await page.getByRole('button', { name: 'Newer' }).isDisabled(), '"Newer" stops at the newest');
    await page.keyboard.press('Escape');
    await page.getByTestId('viewer-position').waitFor({ state: 'detached' });
  });

  test('the menu works with the keyboard and reaches settings; settings round-trip', async (t) => {
    const page = await toMain(t);
    const menu = page.getByRole('button', { name: 'Menu' });
    await menu.click();
    expect((await focusedLabel(page)) === 'Settings', 'the first item has focus');
    await snapBoth(page, 'main-menu');
    await page.keyboard.press('End');
    expect((await focusedLabel(page)) === 'Quit', 'End goes to the last item');
    await page.keyboard.press('ArrowDown');
    expect((await focusedLabel(page)) === 'Settings', 'ArrowDown wraps to the first');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('Home');
    await page.keyboard.press('ArrowDown');
    expect((await focusedLabel(page)) === 'Check for updates', 'Home then ArrowDown');
    await page.keyboard.press('Escape');
    expect((await page.getByRole('menu').count()) === 0 && (await focusedLabel(page)) === 'Menu', 'Escape closes to the button');
    await menu.click();
    await page.mouse.click(20, 600);
    expect((await page.getByRole('menu').count()) === 0, 'a click outside closes');
    await menu.click();
    await page.keyboard.press('Enter');
    await heading(page, 'Settings').waitFor();
    await snapBoth(page, 'settings');

    // The account copy of "Minimise to tray".
    await page.getByLabel('Minimise to tray').click();
    await page.getByTestId('save-status').getByText('Saved.').waitFor();
    const login = await fetch(`${t.api.origin}/api/v1/auth/desktop/login`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({
        email: t.api.values.DEMO_USER_PLAIN,
        password: t.api.values.DEMO_PASSWORD,
        device: { installId: 'e2e-check', platform: 'LINUX', osVersion: 'Debian', appVersion: '2.0.4', hostname: 'e2e' },
      }),
    }).then((r) => r.json());
    expect(login.data.user.minimizeToTray === false, `the account has minimizeToTray ${login.data.user.minimizeToTray}`);

    // "Remember me" off unchecks and disables "Login automatically".
    await page.getByLabel('Remember me').click();
    await page.getByTestId('save-status').getByText('Saved.').waitFor();
    const auto = page.getByLabel('Login automatically');
    expect(!(await auto.isChecked()) && (await auto.isDisabled()), '"Login automatically" follows "Remember me"');

    // The organisation's own interval is stored as null, with its hint.
    await page.getByLabel("Ask what I'm working on").selectOption({ label: 'Every 30 minutes' });
    await page.getByTestId('save-status').getByText('Saved.').waitFor();
    let prefs = await simulation(page, () => window.__quorvelSimulation.invoke('preferences_get', {}));
    expect(prefs.taskReminderMinutes === 30, `stored ${prefs.taskReminderMinutes}`);
    expect((await page.getByText("Your organisation's default.").count()) === 0, 'no hint for an own choice');
    await page.getByLabel("Ask what I'm working on").selectOption({ label: 'Every 15 minutes' });
    await page.getByText("Your organisation's default.").waitFor();
    prefs = await simulation(page, () => window.__quorvelSimulation.invoke('preferences_get', {}));
    expect(prefs.taskReminderMinutes === null && prefs.minimizeToTray === false && prefs.loginAutomatically === false, JSON.stringify(prefs));

    // The account can't be reached: saved here, with the message.
    await t.api.control('POST', '/faults', { route: 'PATCH /api/v1/users/me', status: 503 });
    await page.getByLabel('Hide capture notifications').click();
    await page
      .getByText("Couldn't save to your account. It's saved on this computer; try again when you're online.")
      .waitFor();
    await snapBoth(page, 'settings-account-failed');
    await page.getByRole('button', { name: 'Restore defaults' }).click();
    await page.getByTestId('save-status').getByText('Saved.').waitFor();
    prefs = await simulation(page, () => window.__quorvelSimulation.invoke('preferences_get', {}));
    expect(prefs.rememberMe && prefs.loginAutomatically && prefs.minimizeToTray && !prefs.hideCaptureNotifications, JSON.stringify(prefs));
    await page.getByRole('link', { name: 'Back to the main window' }).click();
    await page.getByTestId('user-name').waitFor();
  });

  test('the about screen checks, downloads with progress and restarts on the new version', async (t) => {
    const page = await toMain(t, '&mockUpdate=2.1.0&mockTimeScale=0.25');
    await page.getByRole('button', { name: 'Menu' }).click();
    await page.getByRole('menuitem', { name: 'Check for updates' }).click();
    await heading(page, 'About').waitFor();
    await page.getByTestId('about-version').getByText('Version 2.0.4').waitFor();
    const system = await page.getByTestId('about-system').innerText();
    expect(system === 'Debian GNU/Linux 12 (bookworm) · x86_64 · beta', `system line: ${system}`);
    await page.getByTestId('update-available').getByText('is available.').waitFor();
    expect((await page.getByTestId('update-available').innerText()).includes('Version 2.1.0 is available.'), 'the offered version');
    await snapBoth(page, 'about-update');
    await page.getByRole('button', { name: 'Install and restart' }).click();
    await page.getByRole('button', { name: 'Installing…' }).waitFor();
    await page.getByTestId('update-progress').getByText(/^Downloading… \d+%$/).waitFor();
    // the download ends and the page restarts while the engine would run
    await snap(page, 'about-downloading-650', { check: false });
    await page.getByText('Checking the signature…').waitFor();
    await page.getByText('Installing… Quorvel restarts when it is done.').waitFor();
    // The restart comes back signed in on the new version.
    await page.getByTestId('user-name').waitFor({ timeout: 20_000 });
    await page.getByRole('button', { name: 'Menu' }).click();
    await page.getByRole('menuitem', { name: 'About Quorvel' }).click();
    await page.getByTestId('about-version').getByText('Version 2.1.0').waitFor();
    await page.getByRole('button', { name: 'Check for updates' }).click();
    await page.getByTestId('up-to-date').waitFor();
  });

  test('an organisation minimum above this version blocks starting with its banner', async (t) => {
    const page = await toMain(t, '&mockVersion=1.9.0');
    await page.getByText('Update required').first().waitFor();
    await page.getByText('This version (1.9.0) is no longer supported. Update to version 2.0.0 or later to track time.').waitFor();
    await page.getByTestId('start-block').getByText('This version of Quorvel is no longer supported. Update it to start tracking.').waitFor();
    expect(await page.getByRole('button', { name: 'Start', exact: true }).isDisabled(), 'Start is disabled');
    await snapBoth(page, 'main-update-required');
    await page.locator('.qv-banner').getByRole('button', { name: 'Check for updates' }).click();
    await heading(page, 'About').waitFor();
    await page.getByText('Tracking is blocked until you update to version 2.0.0 or later.').waitFor();
    await snapBoth(page, 'about-update-required');
  });

  test('the permissions screen on Wayland shows what works on this desktop, Continue lets the user in', async (t) => {
    const page = await openApp(t, '&mockPlatform=linux-wayland');
    await signIn(page, t.api.values.DEMO_USER_PLAIN, t.api.values.DEMO_PASSWORD);
    await heading(page, 'Before you start').waitFor();
    await page.getByRole('button', { name: 'I agree, continue' }).click();
    await heading(page, 'Permissions').waitFor();
    await page.getByText('On sway (Wayland)').waitFor();
    expect((await page.getByTestId('permission-screen-recording').innerText()).includes('Screen sharing'), 'the portal grant');
    expect((await page.getByTestId('capability-screenshots').innerText()).includes('Works'), 'screenshots work');
    const input = await page.getByTestId('capability-input-counts').innerText();
    expect(input.includes('Needs your permission') && input.includes('input group'), 'input counts say how to allow them');
    expect((await page.getByTestId('permission-input-monitoring').count()) === 0, 'input is not a blocking item');
    await snapBoth(page, 'permissions-wayland');
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByTestId('user-name').waitFor();
    const prefs = await simulation(page, () => window.__quorvelSimulation.invoke('preferences_get', {}));
    expect(prefs.permissionsOnboarded === true, 'permissionsOnboarded is set');
  });

  test('on Wayland screen sharing not yet allowed blocks until Allow… asks the desktop', async (t) => {
    const page = await openApp(t, '&mockPlatform=linux-wayland&mockPermissions=denied');
    await signIn(page, t.api.values.DEMO_USER_PLAIN, t.api.values.DEMO_PASSWORD);
    await heading(page, 'Before you start').waitFor();
    await page.getByRole('button', { name: 'I agree, continue' }).click();
    await heading(page, 'Permissions').waitFor();
    await page.getByText('Tracking is blocked').waitFor();
    expect(await page.getByRole('button', { name: 'Continue' }).isDisabled(), 'Continue waits for screen sharing');
    await snapBoth(page, 'permissions-wayland-not-allowed');
    await page.getByRole('button', { name: 'Allow Screen sharing' }).click();
    await page.getByTestId('capability-screenshots').getByText('Works').waitFor();
    expect(!(await page.getByRole('button', { name: 'Continue' }).isDisabled()), 'Continue once allowed');
  });

  test('denied permissions block until allowed in the system settings', async (t) => {
    const page = await openApp(t, '&mockPlatform=macos&mockPermissions=denied');
    await signIn(page, t.api.values.DEMO_USER_PLAIN, t.api.values.DEMO_PASSWORD);
    await heading(page, 'Before you start').waitFor();
    await page.getByRole('button', { name: 'I agree, continue' }).click();
    await heading(page, 'Permissions').waitFor();
    await page.getByText('Your system needs to allow Quorvel to record while you track.').waitFor();
    await page.getByText('Tracking is blocked').waitFor();
    expect(await page.getByRole('button', { name: 'Continue' }).isDisabled(), 'Continue waits for the permissions');
    expect((await page.getByTestId('permission-screen-recording').innerText()).includes('Not allowed'), 'the badge');
    await snapBoth(page, 'permissions-denied');
    await page.getByRole('button', { name: 'Open System Settings for Screen Recording' }).click();
    await page.getByRole('button', { name: 'Open System Settings for Accessibility' }).click();
    await page.getByRole('button', { name: 'Check again' }).click();
    await page.getByTestId('permission-accessibility').getByText('Allowed').waitFor();
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByTestId('user-name').waitFor();
  });

  test('after each refused input the field to mend has focus', async (t) => {
    const page = await openApp(t);
    await heading(page, 'Sign in').waitFor();
    expect((await focusedLabel(page)) === 'Email', `on opening, focus is on ${await focusedLabel(page)}`);
    const cases = [
      { name: 'empty form', email: '', password: '', focus: 'Email' },
      { name: 'malformed email', email: 'someone@nowhere', password: 'x', focus: 'Email' },
      { name: 'empty password', email: t.api.values.DEMO_USER_PLAIN, password: '', focus: 'Password' },
      { name: 'wrong password', email: t.api.values.DEMO_USER_PLAIN, password: 'wrong', focus: 'Password', wait: 'Email or password is incorrect.' },
    ];
    for (const c of cases) {
      await page.getByLabel('Email').fill(c.email);
      await page.getByLabel('Password', { exact: true }).fill(c.password);
      await page.getByRole('button', { name: 'Sign in', exact: true }).click();
      if (c.wait) await page.getByText(c.wait).waitFor();
      await page.waitForFunction(() => !document.activeElement?.disabled);
      const focused = await focusedLabel(page);
      expect(focused === c.focus, `${c.name}: focus is on ${focused}, not ${c.focus}`);
    }
    await snapBoth(page, 'sign-in-refused');

    await page.getByLabel('Email').fill(t.api.values.DEMO_USER_MFA);
    await page.getByLabel('Password', { exact: true }).fill(t.api.values.DEMO_PASSWORD);
    // A slow answer shows the busy button (its colour kept, white text readable).
    await t.api.control('POST', '/faults', { route: 'POST /api/v1/auth/desktop/login', delayMs: 1500 });
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await page.getByRole('button', { name: 'Signing in…' }).waitFor();
    // Its white text on its background reads at 4.5:1 or better (once the colour change has run).
    await page.waitForFunction(() => {
      const b = [...document.querySelectorAll('button')].find((x) => x.textContent.includes('Signing in…'));
      if (!b || getComputedStyle(b).opacity !== '1') return false;
      const rgb = (text) => text.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);
      const lum = ([r, g, bl]) => {
        const c = [r, g, bl].map((v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
        return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
      };
      const [fg, bg] = [lum(rgb(getComputedStyle(b).color)), lum(rgb(getComputedStyle(b).backgroundColor))];
      return (Math.max(fg, bg) + 0.05) / (Math.min(fg, bg) + 0.05) >= 4.5;
    }, null, { timeout: 1000 });
    await snap(page, 'sign-in-busy-650');
    await heading(page, 'Two-step verification').waitFor();
    expect((await focusedLabel(page)) === 'Authentication code', 'the code field has focus');
    const right = totp(t.api.values.DEMO_MFA_SECRET);
    const wrong = String((Number(right) + 500_000) % 1_000_000).padStart(6, '0');
    const mfaCases = [
      { name: 'empty code', value: '', focus: 'Authentication code', text: 'Enter the 6-digit code.' },
      { name: 'wrong code', value: wrong, focus: 'Authentication code', text: "That code isn't right. Check your authenticator app and try again." },
    ];
    for (const c of mfaCases) {
      await page.getByLabel('Authentication code').fill(c.value);
      await page.getByRole('button', { name: 'Verify' }).click();
      await page.getByText(c.text).waitFor();
      await page.waitForFunction(() => !document.activeElement?.disabled);
      const focused = await focusedLabel(page);
      expect(focused === c.focus, `${c.name}: focus is on ${focused}, not ${c.focus}`);
    }
    await snapBoth(page, 'sign-in-mfa-refused');
    // Recovery mode starts without the authenticator code's refusal.
    await page.getByRole('button', { name: 'Use a recovery code' }).click();
    await page.getByText('Enter one of your recovery codes. Each code works once.').waitFor();
    expect((await page.getByText("That code isn't right.", { exact: false }).count()) === 0, "the code's error is gone");
    await page.getByRole('button', { name: 'Verify' }).click();
    await page.getByText('Enter a recovery code.').waitFor();
    expect((await focusedLabel(page)) === 'Recovery code', 'the recovery field has focus');
    await snapBoth(page, 'sign-in-recovery');
    const back = await page.getByRole('button', { name: 'Back' }).boundingBox();
    expect(back && back.x < 100, 'Back sits at the left');
  });

  test('the organisation choice, the consent refusal and the prompt keep their content readable', async (t) => {
    const page = await openApp(t);
    await signIn(page, t.api.values.DEMO_USER_MULTI_ORGANISATION, t.api.values.DEMO_PASSWORD);
    await heading(page, 'Choose an organisation').waitFor();
    await snapBoth(page, 'sign-in-organisation');
    const back = await page.getByRole('button', { name: 'Back' }).boundingBox();
    expect(back && back.x < 100, 'Back sits at the left');
    await page.getByRole('button', { name: 'Acme Studio' }).click();
    await heading(page, 'Before you start').waitFor();
    await t.api.control('POST', `/organisations/${t.api.values.DEMO_ORGANISATION_ID}/consent-version`, { version: '2025-02-01' });
    await page.setViewportSize({ width: 460, height: 480 });
    await page.getByRole('button', { name: 'I agree, continue' }).click();
    await page.getByText('What Quorvel records has changed. Read it again, then agree.').waitFor();
    await page.getByText('Notice version 2025-02-01').waitFor();
    await page.waitForTimeout(300);
    const covered = await page.evaluate(() => {
      const bar = document.querySelector('.qv-sticky-bar').getBoundingClientRect();
      const link = [...document.querySelectorAll('a')].find((a) => a.textContent === 'Read the privacy policy').getBoundingClientRect();
      const error = document.querySelector('.qv-consent__error').getBoundingClientRect();
      return { linkVisible: link.top >= 0 && link.bottom <= bar.top, errorVisible: error.bottom <= bar.top && error.top >= 0 };
    });
    expect(covered.linkVisible && covered.errorVisible, `privacy link and error in view: ${JSON.stringify(covered)}`);
    await snap(page, 'consent-outdated-480');
    await page.setViewportSize({ width: 460, height: 650 });
    await snap(page, 'consent-outdated-650');
  });
}
