import { describe, expect, it } from 'vitest';
import { readSimulationOptions, SimulatedCore } from '../shared/api/simulated-bridge';
import { TrackerBridge } from '../shared/api/tracker-bridge';
import { AppServices } from './services';
import { takeResumeRequest } from './resume';
import { onTrayAction } from './tray';

const environment = {
  name: 'test',
  apiOrigin: 'http://127.0.0.1:1',
  webAppOrigin: 'http://127.0.0.1:1',
  siteOrigin: 'https://example.com',
};

const json = (status: number, body: unknown) => new Response(JSON.stringify(body), { status });

describe('start-up', () => {
  it('with no kept session goes from loading to sign-in without a network call', async () => {
    const requests: string[] = [];
    const services = new AppServices(
      new TrackerBridge(new SimulatedCore(readSimulationOptions(''))),
      environment,
      async (url) => {
        requests.push(url);
        return json(500, {});
      },
    );
    expect(services.gate.get()).toBe('loading');
    await services.startUp();
    expect(services.gate.get()).toBe('sign-in');
    expect(requests).toEqual([]);
  });

  it('takes the API origin from the core when it carries an override', async () => {
    const core = new SimulatedCore(readSimulationOptions('?mockApiOrigin=http://localhost:4444/'));
    const services = new AppServices(new TrackerBridge(core), environment, async () => json(500, {}));
    await services.startUp();
    expect(services.api.apiBase).toBe('http://localhost:4444/api/v1');
    expect(services.addresses.get().forgotPassword).toBe('http://127.0.0.1:1/forgot-password');
  });

  it('a tray "settings" action on the consent screen only shows the window', async () => {
    const core = new SimulatedCore(readSimulationOptions(''));
    const shown: string[] = [];
    const bridge = new TrackerBridge({
      kind: 'simulated',
      invoke: (cmd, args) => {
        if (cmd === 'window_show') shown.push(cmd);
        return core.invoke(cmd, args);
      },
      listen: (name, listener) => core.listen(name, listener),
    });
    const signedIn = {
      status: 'signed_in',
      accessToken: 'a',
      expiresIn: 3600,
      refreshToken: 'r',
      refreshExpiresAt: '',
      user: { id: 'u1', email: 'ann@example.com' },
      organisation: { id: 'o1', name: 'Acme' },
      deviceId: 'd1',
      mfaEnrolmentRequired: false,
    };
    const services = new AppServices(bridge, environment, async (url) => {
      const path = new URL(url).pathname;
      if (path.endsWith('/auth/desktop/login')) return json(200, { data: signedIn });
      if (path.endsWith('/me/consent')) return json(200, { data: { version: 'v1', accepted: false, acceptedAt: null } });
      return json(503, { error: { code: 'SERVICE_UNAVAILABLE', message: 'later' } });
    });
    await services.startUp();
    await services.session.login('ann@example.com', 'pw', false);
    expect(services.gate.get()).toBe('consent');
    window.location.hash = '#/consent';
    await onTrayAction(services, 'settings');
    expect(shown).toEqual(['window_show']);
    expect(window.location.hash).toBe('#/consent');
    core.dispose();
  });

  it('a tray "start" resumes the last selection of the signed-in user through the tracker', async () => {
    const core = new SimulatedCore(readSimulationOptions(''));
    const signedIn = {
      status: 'signed_in',
      accessToken: 'a',
      expiresIn: 3600,
      refreshToken: 'r',
      refreshExpiresAt: '',
      user: { id: 'u1', email: 'ann@example.com' },
      organisation: { id: 'o1', name: 'Acme' },
      deviceId: 'd1',
      mfaEnrolmentRequired: false,
    };
    const config = {
      captureIntervalMinMinutes: 5,
      captureIntervalMaxMinutes: 10,
      minActivityThreshold: 0,
      captureAllMonitors: true,
      blurScreenshots: false,
      minSupportedVersion: '2.0.0',
      configVersion: 1,
      taskReminderMinutes: 15,
      selfDeleteWindowDays: 7,
    };
    const services = new AppServices(new TrackerBridge(core), { ...environment, apiOrigin: 'https://api.example.com' }, async (url) => {
      const path = new URL(url).pathname;
      if (path.endsWith('/auth/desktop/login')) return json(200, { data: signedIn });
      if (path.endsWith('/me/consent')) {
        return json(200, { data: { version: 'v1', accepted: true, acceptedAt: '2026-01-01T00:00:00.000Z' } });
      }
      if (path.endsWith('/desktop/config')) return json(200, { data: config });
      return json(503, { error: { code: 'SERVICE_UNAVAILABLE', message: 'later' } });
    });
    await services.startUp();
    await services.session.login('ann@example.com', 'pw', false);
    expect(services.gate.get()).toBe(null);
    const target = { projectId: 'p1', projectName: 'Website', taskId: null, customTaskName: 'Writing', taskLabel: 'Writing' };
    // Another user's selection is not started.
    await services.preferences.update({ lastSelection: { ...target, userId: 'u2', organisationId: 'o1' } });
    await onTrayAction(services, 'start');
    expect(services.tracker.running).toBe(false);
    expect(services.tracker.dialog.get()).toBe('start');
    services.tracker.closeDialog();
    await services.preferences.update({ lastSelection: { ...target, userId: 'u1', organisationId: 'o1' } });
    await onTrayAction(services, 'start');
    expect(services.tracker.running).toBe(true);
    expect(services.tracker.snapshot.get().target).toEqual(target);
    expect(services.tracker.dialog.get()).toBe('none');
    await services.tracker.stop();
    core.dispose();
  });
});

describe('a page built again after the program let it go', () => {
  const signedIn = {
    status: 'signed_in',
    accessToken: 'a',
    expiresIn: 3600,
    refreshToken: 'r',
    refreshExpiresAt: '',
    user: { id: 'u1', email: 'ann@example.com' },
    organisation: { id: 'o1', name: 'Acme' },
    deviceId: 'd1',
    mfaEnrolmentRequired: false,
  };
  const fetcher = async (url: string) => {
    const path = new URL(url).pathname;
    if (path.endsWith('/auth/desktop/refresh')) return json(200, { data: signedIn });
    if (path.endsWith('/me/consent')) {
      return json(200, { data: { version: 'v1', accepted: true, acceptedAt: '2026-01-01T00:00:00.000Z' } });
    }
    return json(503, { error: { code: 'SERVICE_UNAVAILABLE', message: 'later' } });
  };

  it('reads the screen and the action from its address', () => {
    expect(takeResumeRequest({ search: '?resume&action=change-task', hash: '#/settings' })).toEqual({
      screen: 'settings',
      action: 'change-task',
    });
    expect(takeResumeRequest({ search: '?resume', hash: '#/about' })).toEqual({ screen: 'about', action: null });
    // an ordinary load or reload starts afresh, wherever its address points
    expect(takeResumeRequest({ search: '?action=settings', hash: '#/about' })).toEqual({ screen: '', action: null });
    expect(takeResumeRequest({ search: '', hash: '' })).toEqual({ screen: '', action: null });
  });

  // The kept session signs the page in again; then the screen and the action are restored.
  const cases: { request: { screen: string; action: string | null }; tracking: boolean; path: string; dialog: string }[] = [
    { request: { screen: 'settings', action: null }, tracking: false, path: 'settings', dialog: 'none' },
    { request: { screen: 'main', action: 'reminder' }, tracking: true, path: 'main', dialog: 'task' },
    { request: { screen: 'main', action: 'reminder' }, tracking: false, path: 'main', dialog: 'none' },
    { request: { screen: 'about', action: 'change-task' }, tracking: false, path: 'main', dialog: 'start' },
  ];
  it.each(cases)('$request → $path, dialog $dialog', async ({ request, tracking, path, dialog }) => {
    const core = new SimulatedCore(readSimulationOptions(''));
    const bridge = new TrackerBridge(core);
    await bridge.saveSession(
      {
        refreshToken: 'r0',
        refreshExpiresAt: '',
        email: 'ann@example.com',
        userId: 'u1',
        organisationId: 'o1',
        organisationName: 'Acme',
        deviceId: 'd1',
      },
      true,
    );
    const services = new AppServices(bridge, { ...environment, apiOrigin: 'https://api.example.com' }, fetcher);
    window.location.hash = `#/${request.screen}`;
    if (tracking) {
      const settings = {
        captureIntervalMinMinutes: 5,
        captureIntervalMaxMinutes: 10,
        minActivityThreshold: 0,
        captureAllMonitors: false,
        blurScreenshots: false,
        minSupportedVersion: '1.0.0',
        configVersion: 'c1',
      };
      await bridge.setAuth({
        accessToken: 'a',
        expiresAt: Date.now() + 3_600_000,
        apiBaseUrl: 'https://api.example.com/api/v1',
        userId: 'u1',
        organisationId: 'o1',
        deviceId: 'd1',
      });
      await bridge.startTracking({
        target: { projectId: 'p1', projectName: 'Website', taskId: null, customTaskName: 'Writing', taskLabel: 'Writing' },
        settings,
        consent: { version: 'v1', acceptedAt: '2026-01-01T00:00:00.000Z' },
      });
    }
    await services.startUp(request);
    expect(services.gate.get()).toBe(null);
    if (path !== 'main') expect(window.location.hash).toBe(`#/${path}`);
    expect(services.tracker.dialog.get()).toBe(dialog);
    if (tracking) await services.tracker.stop();
    core.dispose();
  });
});
