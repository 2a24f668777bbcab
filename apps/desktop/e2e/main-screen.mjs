// The tracking screen across accounts, failed captures, the connection and the time shown.
import { expect, heading, openApp, signIn, simulation, snapBoth } from './harness.mjs';

async function agree(page) {
  await heading(page, 'Before you start').waitFor();
  await page.getByRole('button', { name: 'I agree, continue' }).click();
  await page.getByTestId('user-name').waitFor();
}

async function startOn(page, projectName, taskName) {
  await page.getByRole('button', { name: 'Start', exact: true }).click();
  await page.getByLabel('Project', { exact: true }).selectOption({ label: projectName });
  await page.getByLabel('Task', { exact: true }).selectOption({ label: taskName });
  await page.getByRole('button', { name: 'Next' }).click();
  await page.getByRole('button', { name: 'Start tracking' }).click();
  await page.getByTestId('tracker-status').getByText('Tracking').waitFor();
}

// Signing out while tracking asks first; "Keep tracking" leaves everything as it was.
async function signOutWhileTracking(page) {
  const ask = async () => {
    await page.getByRole('button', { name: 'Menu' }).click();
    await page.getByRole('menuitem', { name: 'Sign out' }).click();
    await heading(page, 'Tracking stops. Sign out?').waitFor();
  };
  await ask();
  await page.getByRole('button', { name: 'Keep tracking' }).click();
  await page.getByTestId('tracker-status').getByText('Tracking').waitFor();
  await ask();
  await page.getByRole('button', { name: 'Stop and sign out' }).click();
  await heading(page, 'Sign in').waitFor();
}

const snapshotOf = (page) => simulation(page, () => window.__quorvelSimulation.invoke('tracker_snapshot', {}));

export function register(test) {
  test('an account that signs in after another one that was tracking sees nothing of it', async (t) => {
    const { values } = t.api;
    const page = await openApp(t);
    await signIn(page, values.DEMO_USER_PLAIN, values.DEMO_PASSWORD);
    await agree(page);
    await startOn(page, 'Website redesign', 'Draft the landing page');
    await signOutWhileTracking(page);

    await signIn(page, values.DEMO_USER_MULTI_ORGANISATION, values.DEMO_PASSWORD);
    await heading(page, 'Choose an organisation').waitFor();
    await page.getByRole('button', { name: 'Globex Labs' }).click();
    await agree(page);
    await page.getByText('Choose a project and task, then start tracking.').waitFor();
    const body = await page.locator('main').innerText();
    expect(!body.includes('Website redesign') && !body.includes('Draft the landing page'), `the screen shows: ${body}`);
    expect((await page.getByRole('button', { name: 'Resume task' }).count()) === 0, '"Resume task" is offered');
    const snapshot = await snapshotOf(page);
    expect(snapshot.state === 'stopped' && snapshot.target === null, `snapshot ${JSON.stringify(snapshot)}`);

    // The tray's "Start" has nothing of the first account to resume either.
    await simulation(page, () => window.__quorvelSimulation.trayAction('start'));
    await heading(page, 'Start tracking').waitFor();
    await page.waitForFunction(() => document.querySelector('#start-project')?.selectedOptions[0]?.textContent === 'Research');
    expect((await page.getByRole('option', { name: 'Website redesign' }).count()) === 0, 'the first account’s project is listed');
    expect((await snapshotOf(page)).state === 'stopped', 'the tray started a run');
  });

  // A reload is the simulated program's restart.
  test('after a restart the screen says once, to the account that was tracking, when and why it stopped', async (t) => {
    const { values } = t.api;
    const page = await openApp(t);
    await signIn(page, values.DEMO_USER_PLAIN, values.DEMO_PASSWORD, { remember: false });
    await agree(page);
    await startOn(page, 'Website redesign', 'Draft the landing page');
    await page.getByRole('button', { name: 'Menu' }).click();
    await page.getByRole('menuitem', { name: 'Quit' }).click();
    await heading(page, 'Tracking stops. Quit Quorvel?').waitFor();
    await page.getByRole('button', { name: 'Stop and quit' }).click();
    await page.getByTestId('tracker-status').getByText('Stopped').waitFor();

    const restartAs = async (email, organisation) => {
      await page.reload();
      await signIn(page, email, values.DEMO_PASSWORD, { remember: false });
      if (organisation) {
        await heading(page, 'Choose an organisation').waitFor();
        await page.getByRole('button', { name: organisation }).click();
        await agree(page);
      }
      await page.getByTestId('user-name').waitFor();
      await page.getByTestId('today').waitFor();
    };
    const cases = [
      ['another account', values.DEMO_USER_MULTI_ORGANISATION, 'Globex Labs', false],
      ['the account that was tracking', values.DEMO_USER_PLAIN, null, true],
      ['the same account after another restart', values.DEMO_USER_PLAIN, null, false],
    ];
    for (const [who, email, organisation, told] of cases) {
      await restartAs(email, organisation);
      if (told) {
        await page.getByText(/^Tracking stopped today at /).waitFor();
        const text = await page.getByTestId('last-stop').innerText();
        expect(text === 'Quorvel was closed. It had run for less than a minute.', `${who} is told: ${text}`);
        await snapBoth(page, 'main-last-stop');
        await page.getByRole('button', { name: 'Dismiss' }).first().click();
        await page.getByTestId('last-stop').waitFor({ state: 'detached' });
      } else {
        await page.waitForTimeout(300);
        expect((await page.getByTestId('last-stop').count()) === 0, `${who} is told of the stop`);
      }
    }
  });

  registerFailures(test);
}

function registerFailures(test) {
  test('a 1,000-character task, two failed captures and no connection fit the screen', async (t) => {
    const { values } = t.api;
    const page = await openApp(t, '&mockTimeScale=120');
    await signIn(page, values.DEMO_USER_PLAIN, values.DEMO_PASSWORD);
    await agree(page);
    const words = 'Review the onboarding flow and write down every step that confuses a new member ';
    const task = words.repeat(20).slice(0, 999) + '.';
    await page.getByRole('button', { name: 'Start', exact: true }).click();
    await page.getByLabel('Project', { exact: true }).selectOption({ label: 'Mobile app' });
    await page.getByRole('button', { name: 'Next' }).click();
    await simulation(page, () => window.__quorvelSimulation.refuseUploads('TASK_NOT_FOUND: the task was removed'));
    // the server cannot resolve the text: the task stays a custom name of 1,000 characters
    await t.api.control('POST', '/faults', { route: 'POST /api/v1/organisations/org-acme/me/tasks/resolve', drop: true, count: 10 });
    await page.getByLabel('Task', { exact: true }).fill(task);
    await page.getByRole('button', { name: 'Start tracking' }).click();
    await page.getByTestId('tracker-status').getByText('Tracking').waitFor();
    await page.getByText('Tracking stopped').waitFor({ timeout: 20_000 });
    await page.getByRole('button', { name: 'Resume task' }).click();
    await page.getByTestId('tracker-status').getByText('Tracking').waitFor();
    await page.getByText("2 captures couldn't be uploaded").waitFor({ timeout: 20_000 });
    await page.getByRole('button', { name: 'Resume task' }).click();
    await page.getByTestId('tracker-status').getByText('Tracking').waitFor();
    await simulation(page, () => window.__quorvelSimulation.setOnline(false));
    await page.getByTestId('connection-line').getByText('Offline — captures wait on this computer').waitFor();

    // every task's captures of today, each naming its task; back to this task's
    await page.getByTestId('all-of-today').click();
    await heading(page, 'All of today').waitFor();
    const named = await page.getByTestId('capture-task').allInnerTexts();
    expect(named.length >= 2 && named.every((n) => n === task), `the entries name ${JSON.stringify(named)}`);
    await snapBoth(page, 'main-all-of-today');
    await page.getByTestId('all-of-today').click();
    await heading(page, "Today's captures").waitFor();

    const taskLine = page.getByTestId('current-task');
    expect((await taskLine.getAttribute('title')) === task, 'the whole name is in the title');
    const { height, lineHeight } = await taskLine.evaluate((el) => ({
      height: el.getBoundingClientRect().height,
      lineHeight: parseFloat(getComputedStyle(el).lineHeight),
    }));
    expect(height <= lineHeight * 2 + 1, `the task takes ${height}px, more than two lines of ${lineHeight}px`);
    await snapBoth(page, 'main-long-task-failed-offline');
  });

  test('a capture refused for good is counted, named and ends the run; offline is a fact of its own', async (t) => {
    const { values } = t.api;
    const page = await openApp(t, '&mockTimeScale=120');
    await signIn(page, values.DEMO_USER_PLAIN, values.DEMO_PASSWORD);
    await agree(page);
    await startOn(page, 'Website redesign', 'Draft the landing page');

    await page.getByTestId('elapsed').getByText('Tracking for 0 min').waitFor();
    await simulation(page, () => window.__quorvelSimulation.setOnline(false));
    await page.getByTestId('connection-line').getByText('Offline — captures wait on this computer').waitFor();
    expect((await page.getByTestId('tracker-status').innerText()).trim() === 'Tracking', 'the state reads "Tracking" offline');
    await simulation(page, () => window.__quorvelSimulation.setOnline(true));

    const reason = 'PROJECT_NOT_FOUND: the project does not exist';
    await simulation(page, (r) => window.__quorvelSimulation.refuseUploads(r), reason);
    await page.getByText('Tracking stopped').waitFor({ timeout: 20_000 });
    await page.getByTestId('tracker-status').getByText('Stopped').waitFor();
    expect((await page.getByTestId('stopped-reason').innerText()) === reason, 'the stop names the reason');
    await page.getByText("1 capture couldn't be uploaded").waitFor();
    expect((await page.getByTestId('failure-reason').innerText()) === reason, 'the failure names the reason');
    await page.getByTestId('capture').getByText('Upload failed').waitFor();
    await page.getByTestId('queue-line').getByText("1 couldn't be uploaded").waitFor();
    // Today counts what the organisation will count: the refused capture is not in it.
    const today = await simulation(page, () =>
      window.__quorvelSimulation.invoke('time_today', { since: new Date().setHours(0, 0, 0, 0) }),
    );
    const all = await simulation(page, () => window.__quorvelSimulation.invoke('time_today', { since: 0 }));
    expect(all.captures === today.captures, 'every capture is of today');
    const shown = await page.getByTestId('today').innerText();
    expect(shown.endsWith(`· ${today.captures} ${today.captures === 1 ? 'capture' : 'captures'}`), `today shows ${shown}`);
    await page.getByRole('button', { name: 'Dismiss' }).last().click();
    await page.getByText("1 capture couldn't be uploaded").waitFor({ state: 'detached' });

    // "All of today" lists another task's captures too, while "Today's captures" keeps to this task
    await simulation(page, () => window.__quorvelSimulation.refuseUploads(null));
    await startOn(page, 'Website redesign', 'Fix the navigation bar');
    await page.getByTestId('capture').first().waitFor({ timeout: 20_000 });
    const ofTask = await page.getByTestId('capture').count();
    await page.getByTestId('all-of-today').click();
    await heading(page, 'All of today').waitFor();
    const tasks = await page.getByTestId('capture-task').allInnerTexts();
    expect(tasks.length > ofTask && tasks.includes('Fix the navigation bar'), `all of today names ${JSON.stringify(tasks)}`);
    expect(tasks.some((n) => n.includes('Website redesign')), `the refused task's capture is missing: ${JSON.stringify(tasks)}`);
  });
}
