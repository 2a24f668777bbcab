// Sign-in, two-factor set-up and consent screens.
import { expect, heading, openApp, sessionStorageDump, signIn, simulation, snap } from './harness.mjs';
import { totp } from './totp.mjs';

export function register(test) {
  test('sign-in validates the form and shows a refused password', async (t) => {
    const page = await openApp(t);
    await heading(page, 'Sign in').waitFor();
    await snap(page, 'sign-in');
    const forgot = await page.getByRole('link', { name: 'Forgot password?' }).getAttribute('href');
    expect(forgot?.endsWith('/forgot-password'), `forgot-password link is ${forgot}`);
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await page.getByText('Enter your email address.').waitFor();
    await page.getByText('Enter your password.').waitFor();
    await page.getByLabel('Email').fill('someone@nowhere');
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await page.getByText('Enter a valid email address, like name@example.com.').waitFor();
    // Keyboard only: Tab moves on, Enter submits.
    await page.getByLabel('Email').fill('');
    await page.getByLabel('Email').focus();
    await page.keyboard.type(t.api.values.DEMO_USER_PLAIN);
    await page.keyboard.press('Tab');
    await page.keyboard.type('not-the-password');
    await page.keyboard.press('Enter');
    await page.getByText('Email or password is incorrect.').waitFor();
    expect((await page.getByLabel('Password', { exact: true }).inputValue()) === '', 'the password is cleared');
    await snap(page, 'sign-in-error');
  });

  test('a plain user signs in, reads the notice, agrees and reaches the main screen', async (t) => {
    const page = await openApp(t);
    await signIn(page, `  ${t.api.values.DEMO_USER_PLAIN.toUpperCase()} `, t.api.values.DEMO_PASSWORD);
    await heading(page, 'Before you start').waitFor();
    const text = await page.locator('main').innerText();
    for (const part of [
      'While you track time for Acme Studio, Quorvel records your work',
      'Screenshots of every screen at a random moment every 1 to 2 minutes.',
      'You can delete your own captures for 7 days after they\'re taken.',
      'Notice version 2024-06-01',
    ]) {
      expect(text.replace(/\s+/g, ' ').includes(part), `the notice says "${part}"`);
    }
    expect((await page.locator('strong', { hasText: 'Acme Studio' }).count()) === 1, 'the organisation name is bold');
    expect((await page.title()) === 'Before you start', `title is ${await page.title()}`);
    await snap(page, 'consent');
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await snap(page, 'consent-end');
    // Still usable in a short window: the answer buttons stay in view.
    await page.setViewportSize({ width: 460, height: 480 });
    await snap(page, 'consent-480');
    const agree = await page.getByRole('button', { name: 'I agree, continue' }).boundingBox();
    expect(agree && agree.y + agree.height <= 480, 'the agree button is in view at 460x480');
    await page.setViewportSize({ width: 460, height: 650 });
    await page.getByRole('button', { name: 'I agree, continue' }).click();
    await page.getByTestId('user-name').getByText('Mia Member').waitFor();
    const auth = await simulation(page, () => window.__quorvelSimulation.currentAuth);
    expect(auth && auth.organisationId === 'org-acme' && auth.apiBaseUrl === `${t.api.origin}/api/v1`, 'the core has the credentials');
    const prefs = await simulation(page, () => window.__quorvelSimulation.invoke('preferences_get', {}));
    expect(prefs.lastEmail === 'member@quorvel.test', `lastEmail is ${prefs.lastEmail}`);
    expect(Object.keys(prefs.consents).join() === `${auth.userId}:org-acme`, 'the consent is recorded');
  });

  test('two-factor sign-in refuses a wrong code and accepts the right one', async (t) => {
    const secret = t.api.values.DEMO_MFA_SECRET;
    const page = await openApp(t);
    await signIn(page, t.api.values.DEMO_USER_MFA, t.api.values.DEMO_PASSWORD);
    await heading(page, 'Two-step verification').waitFor();
    await page.getByText('Enter the 6-digit code from your authenticator app.').waitFor();
    await snap(page, 'sign-in-mfa');
    const right = totp(secret);
    const wrong = String((Number(right) + 500_000) % 1_000_000).padStart(6, '0');
    await page.getByLabel('Authentication code').fill(`${wrong.slice(0, 3)} ${wrong.slice(3)}`);
    await page.getByRole('button', { name: 'Verify' }).click();
    await page.getByText("That code isn't right. Check your authenticator app and try again.").waitFor();
    expect((await page.getByLabel('Authentication code').inputValue()) === '', 'the field is cleared');
    await snap(page, 'sign-in-mfa-error');
    await page.getByLabel('Authentication code').fill(totp(secret));
    await page.getByRole('button', { name: 'Verify' }).click();
    await heading(page, 'Before you start').waitFor();
  });

  test('a member of two organisations chooses one', async (t) => {
    const page = await openApp(t);
    await signIn(page, t.api.values.DEMO_USER_MULTI_ORGANISATION, t.api.values.DEMO_PASSWORD);
    await heading(page, 'Choose an organisation').waitFor();
    await page.getByRole('button', { name: 'Acme Studio' }).waitFor();
    await snap(page, 'sign-in-organisation');
    await page.getByRole('button', { name: 'Globex Labs' }).click();
    await heading(page, 'Before you start').waitFor();
    await page.locator('strong', { hasText: 'Globex Labs' }).waitFor();
  });

  test('an owner who must enrol in two-factor sign-in is held until enrolled', async (t) => {
    const page = await openApp(t);
    await signIn(page, t.api.values.DEMO_USER_OWNER_MUST_ENROL, t.api.values.DEMO_PASSWORD);
    await heading(page, 'Set up two-factor authentication first').waitFor();
    const text = (await page.locator('main').innerText()).replace(/\s+/g, ' ');
    expect(text.includes('As an owner or admin, you need two-factor authentication before you can track time for Acme Studio.'), text);
    await snap(page, 'mfa-setup');
    await page.setViewportSize({ width: 460, height: 480 });
    await snap(page, 'mfa-setup-480');
    await page.setViewportSize({ width: 460, height: 650 });
    await page.getByRole('button', { name: "I've set it up" }).click();
    await page.getByText("Two-factor authentication isn't set up yet. Finish it in the web app, then try again.").waitFor();
    await snap(page, 'mfa-setup-not-yet');
    await t.api.control('POST', `/users/${encodeURIComponent(t.api.values.DEMO_USER_OWNER_MUST_ENROL)}/mfa`, {});
    await page.getByRole('button', { name: "I've set it up" }).click();
    await heading(page, 'Before you start').waitFor();
  });

  test('agreeing to a replaced notice asks to read it again', async (t) => {
    const page = await openApp(t);
    await signIn(page, t.api.values.DEMO_USER_PLAIN, t.api.values.DEMO_PASSWORD);
    await heading(page, 'Before you start').waitFor();
    await page.getByText('Notice version 2024-06-01').waitFor();
    await t.api.control('POST', `/organisations/${t.api.values.DEMO_ORGANISATION_ID}/consent-version`, { version: '2025-02-01' });
    await page.getByRole('button', { name: 'I agree, continue' }).click();
    await page.getByText('What Quorvel records has changed. Read it again, then agree.').waitFor();
    await page.getByText('Notice version 2025-02-01').waitFor();
    await snap(page, 'consent-outdated');
    await page.getByRole('button', { name: 'I agree, continue' }).click();
    await page.getByTestId('user-name').waitFor();
  });

  test('with "Remember me" off nothing is kept; with it on the next start signs in again', async (t) => {
    const page = await openApp(t);
    await signIn(page, t.api.values.DEMO_USER_PLAIN, t.api.values.DEMO_PASSWORD, { remember: false });
    await heading(page, 'Before you start').waitFor();
    const kept = await simulation(page, () => window.__quorvelSimulation.invoke('session_load', {}));
    expect(kept && kept.refreshToken, 'the session is kept in memory for this run');
    const stored = await sessionStorageDump(page);
    expect(!stored.includes('quorvel.sim.session') && !stored.includes(kept.refreshToken), `nothing kept: ${stored}`);
    const prefs = await simulation(page, () => window.__quorvelSimulation.invoke('preferences_get', {}));
    expect(prefs.lastEmail === null && prefs.rememberMe === false, 'no email remembered');

    // A restart (reload) finds no kept session.
    await page.reload();
    await heading(page, 'Sign in').waitFor();
    expect((await page.getByRole('button', { name: 'Continue' }).count()) === 0, 'no kept-session card');

    await signIn(page, t.api.values.DEMO_USER_PLAIN, t.api.values.DEMO_PASSWORD, { remember: true });
    await heading(page, 'Before you start').waitFor();
    expect((await sessionStorageDump(page)).includes('quorvel.sim.session'), 'the session is kept');

    // The next start signs in by itself; a slow server shows the loading screen meanwhile.
    await t.api.control('POST', '/faults', { route: 'POST /api/v1/auth/desktop/refresh', delayMs: 2500 });
    await page.reload();
    await page.getByText('Starting Quorvel…').waitFor();
    await snap(page, 'loading');
    await heading(page, 'Before you start').waitFor({ timeout: 15_000 });

    // Without automatic sign-in the kept session is offered with "Continue".
    await simulation(page, () => window.__quorvelSimulation.invoke('preferences_update', { patch: { loginAutomatically: false } }));
    await page.reload();
    await heading(page, 'Sign in').waitFor();
    await page.getByText('Or sign in with another account:').waitFor();
    await snap(page, 'sign-in-kept-session');
    await page.getByRole('button', { name: 'Continue' }).click();
    await heading(page, 'Before you start').waitFor();
  });

  test('a device revoked by an admin is signed out at the next refresh with its banner', async (t) => {
    const page = await openApp(t);
    await signIn(page, t.api.values.DEMO_USER_PLAIN, t.api.values.DEMO_PASSWORD);
    await heading(page, 'Before you start').waitFor();
    const auth = await simulation(page, () => window.__quorvelSimulation.currentAuth);
    await t.api.control('POST', `/devices/${auth.deviceId}/revoke`);
    // The uploader asks for a new token; the refresh is refused.
    await simulation(page, () => window.__quorvelSimulation.requestToken('rejected'));
    await heading(page, 'Sign in').waitFor();
    await page.getByText('You were signed out').waitFor();
    await page
      .getByText('This computer was signed out by an admin, or your access to the organisation was turned off.')
      .waitFor();
    await snap(page, 'sign-in-device-revoked');
    expect((await simulation(page, () => window.__quorvelSimulation.currentAuth)) === null, 'the core forgot the credentials');
    expect(!(await sessionStorageDump(page)).includes('quorvel.sim.session'), 'the kept session is gone');
    const snapshot = await simulation(page, () => window.__quorvelSimulation.invoke('tracker_snapshot', {}));
    expect(snapshot.state === 'stopped', 'tracking is stopped');
  });
}
