import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PreferencesService } from '../../shared/api/preferences';
import { TrackerBridge } from '../../shared/api/tracker-bridge';
import type { BridgeTransport } from '../../shared/api/transport';
import { isSessionEnding } from '../../shared/api/errors';
import { defaultPreferences, type AuthRefresh, type CoreAuth, type StoredSession } from '../../shared/api/types';
import { WebApiClient } from '../../shared/api/web-api-client';
import { systemClock } from '../../shared/lib/time';
import { refreshDelay, SessionService } from './session-service';

const MIN = 60_000;

type Answer = { status: number; body: unknown };

// A core that records the order of the commands it receives, and refreshes the session's
// token as the core does: the token it holds when fresh and not the rejected one, else the kept
// refresh token spent at `server`.
function fakeCore(server: (path: string, body: unknown) => Promise<Answer>) {
  const calls: string[] = [];
  let kept: StoredSession | null = null;
  let auth: CoreAuth | null = null;
  let prefs = defaultPreferences();
  const refresh = async (rejected: unknown): Promise<AuthRefresh> => {
    if (auth && auth.expiresAt - Date.now() > MIN && auth.accessToken !== rejected) {
      return { outcome: 'refreshed', accessToken: auth.accessToken, expiresAt: auth.expiresAt };
    }
    if (!auth || !kept) return { outcome: 'no-session' };
    const answer = await server('/auth/desktop/refresh', { refreshToken: kept.refreshToken });
    if (answer.status !== 200) {
      const code = (answer.body as { error: { code: string } }).error.code;
      return isSessionEnding(code) ? { outcome: 'ended', code } : { outcome: 'try-again' };
    }
    const data = (answer.body as { data: ReturnType<typeof signedIn> }).data;
    kept = { ...kept, refreshToken: data.refreshToken };
    auth = { ...auth, accessToken: data.accessToken, expiresAt: Date.now() + data.expiresIn * 1000 };
    return {
      outcome: 'refreshed',
      accessToken: auth.accessToken,
      expiresAt: auth.expiresAt,
      mfaEnrolmentRequired: data.mfaEnrolmentRequired,
    };
  };
  const transport: BridgeTransport = {
    kind: 'simulated',
    async invoke(cmd, args) {
      calls.push(cmd);
      switch (cmd) {
        case 'auth_set':
          auth = args.auth as CoreAuth;
          return null;
        case 'auth_refresh':
          return refresh(args.rejected);
        case 'session_load':
          return kept;
        case 'session_save':
          kept = args.session as StoredSession;
          return null;
        case 'session_clear':
          kept = null;
          return null;
        case 'preferences_get':
          return prefs;
        case 'preferences_update':
          prefs = { ...prefs, ...(args.patch as object) };
          return prefs;
        default:
          return null;
      }
    },
    listen: async () => () => undefined,
  };
  return { calls, transport, kept: () => kept };
}

const signedIn = (token: string, expiresIn: number) => ({
  status: 'signed_in',
  accessToken: token,
  expiresIn,
  refreshToken: `refresh-${token}`,
  refreshExpiresAt: '2030-01-01T00:00:00.000Z',
  user: { id: 'u1', email: 'ann@example.com', systemRole: 'USER' },
  organisation: { id: 'o1', name: 'Acme' },
  deviceId: 'd1',
  mfaEnrolmentRequired: false,
});

function setup(answers: Record<string, () => Answer | Promise<Answer>>) {
  const requests: { path: string; body: unknown }[] = [];
  const server = async (path: string, body: unknown): Promise<Answer> => {
    requests.push({ path, body });
    return (await answers[path]?.()) ?? { status: 404, body: { error: { code: 'NOT_FOUND', message: 'no' } } };
  };
  const core = fakeCore(server);
  const fetcher = async (url: string, init: RequestInit) => {
    const path = new URL(url).pathname.replace('/api/v1', '');
    const answer = await server(path, init.body ? JSON.parse(init.body as string) : null);
    return new Response(JSON.stringify(answer.body), { status: answer.status });
  };
  const bridge = new TrackerBridge(core.transport);
  const api = new WebApiClient('http://127.0.0.1:1/api/v1', fetcher);
  const preferences = new PreferencesService(bridge);
  const session = new SessionService({
    bridge,
    api,
    preferences,
    device: () => ({ installId: 'i', platform: 'LINUX', osVersion: 'Debian', appVersion: '2.0.4', hostname: 'h' }),
    clock: systemClock,
  });
  api.attachSession(session);
  return { core, requests, session, api, preferences };
}

describe('refresh schedule', () => {
  it.each([
    [20 * MIN, 19 * MIN],
    [40_000, 5_000],
    [61_000, 5_000],
    [10 * MIN, 9 * MIN],
  ])('a token expiring in %i ms is refreshed after %i ms', (expiresIn, expected) => {
    expect(refreshDelay(1_000_000 + expiresIn, 1_000_000)).toBe(expected);
  });

  describe('with a clock', () => {
    beforeEach(() => vi.useFakeTimers({ now: 1_700_000_000_000 }));
    afterEach(() => vi.useRealTimers());

    it('refreshes 19 minutes into a 20-minute token, and re-arms', async () => {
      let issued = 0;
      const { session, requests } = setup({
        '/auth/desktop/login': () => ({ status: 200, body: { data: signedIn('a0', 20 * 60) } }),
        '/auth/desktop/refresh': () => ({ status: 200, body: { data: signedIn(`a${++issued}`, 40) } }),
      });
      await session.login('ann@example.com', 'pw', true);
      const refreshes = () => requests.filter((r) => r.path === '/auth/desktop/refresh').length;
      await vi.advanceTimersByTimeAsync(19 * MIN - 1);
      expect(refreshes()).toBe(0);
      await vi.advanceTimersByTimeAsync(1);
      expect(refreshes()).toBe(1);
      // The new token lives 40 s: the next refresh comes 5 s later.
      await vi.advanceTimersByTimeAsync(4_999);
      expect(refreshes()).toBe(1);
      await vi.advanceTimersByTimeAsync(1);
      expect(refreshes()).toBe(2);
    });
  });
});

describe('session service', () => {
  it('two calls that find the token stale share one refresh', async () => {
    let issued = 0;
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const { session, requests } = setup({
      '/auth/desktop/login': () => ({ status: 200, body: { data: signedIn('old', 10) } }),
      '/auth/desktop/refresh': async () => {
        await held;
        return { status: 200, body: { data: signedIn(`new${++issued}`, 3600) } };
      },
    });
    await session.login('ann@example.com', 'pw', true);
    // The 10-second token is stale for both callers; the refresh answer is held
    // until both are waiting.
    const both = Promise.all([session.validToken(), session.validToken()]);
    await new Promise((r) => setTimeout(r, 0));
    release();
    expect(await both).toEqual(['new1', 'new1']);
    expect(requests.filter((r) => r.path === '/auth/desktop/refresh')).toHaveLength(1);
  });

  it('authenticated calls that get an expired token refresh once and retry', async () => {
    let configCalls = 0;
    const { session, api, requests } = setup({
      '/auth/desktop/login': () => ({ status: 200, body: { data: signedIn('t1', 3600) } }),
      '/auth/desktop/refresh': () => ({ status: 200, body: { data: signedIn('t2', 3600) } }),
      '/organisations/o1/desktop/config': () =>
        ++configCalls === 1
          ? { status: 401, body: { error: { code: 'AUTH_TOKEN_EXPIRED', message: 'expired' } } }
          : { status: 200, body: { data: { configVersion: 'c1' } } },
    });
    await session.login('ann@example.com', 'pw', true);
    await expect(api.get(api.organisationPath('/desktop/config'))).resolves.toEqual({ configVersion: 'c1' });
    expect(requests.map((r) => r.path)).toEqual([
      '/auth/desktop/login',
      '/organisations/o1/desktop/config',
      '/auth/desktop/refresh',
      '/organisations/o1/desktop/config',
    ]);
  });

  it('tears down in order when a refresh answers DEVICE_REVOKED', async () => {
    const { session, core } = setup({
      '/auth/desktop/login': () => ({ status: 200, body: { data: signedIn('t1', 3600) } }),
      '/auth/desktop/refresh': () => ({ status: 401, body: { error: { code: 'DEVICE_REVOKED', message: 'revoked' } } }),
    });
    // The hooks write into the same log as the core's commands.
    session.signOutHooks.push(() => core.calls.push('sign-out hook 1'));
    session.signOutHooks.push(() => {
      core.calls.push('sign-out hook 2');
      throw new Error('a failing hook does not stop the tear-down');
    });
    await session.login('ann@example.com', 'pw', true);
    core.calls.length = 0;
    // the API refused the page's token: the core spends the kept refresh token for it
    await expect(session.refresh('t1')).rejects.toMatchObject({ code: 'DEVICE_REVOKED' });
    expect(core.calls).toEqual([
      'auth_refresh',
      'tracker_stop',
      'auth_clear',
      'sign-out hook 1',
      'sign-out hook 2',
      'session_clear',
    ]);
    expect(core.kept()).toBeNull();
    expect(session.state).toMatchObject({ status: 'signed-out', endedReason: 'DEVICE_REVOKED', user: null, resumable: null });
  });

  it.each(['AUTH_REFRESH_INVALID', 'AUTH_REFRESH_REUSED', 'DEVICE_REVOKED', 'AUTH_SESSION_REVOKED'])(
    'an API call answered %s ends the session with that reason',
    async (code) => {
    const { session, api, core } = setup({
      '/auth/desktop/login': () => ({ status: 200, body: { data: signedIn('t1', 3600) } }),
      '/organisations/o1/me/consent': () => ({ status: 401, body: { error: { code, message: 'ended' } } }),
    });
    await session.login('ann@example.com', 'pw', true);
    await expect(api.get(api.organisationPath('/me/consent'))).rejects.toMatchObject({ code });
    expect(session.state).toMatchObject({ status: 'signed-out', endedReason: code });
    expect(core.kept()).toBeNull();
    },
  );

  it('checking enrolment again replaces the token, and the new one says the hold is over', async () => {
    const { session, requests } = setup({
      '/auth/desktop/login': () => ({ status: 200, body: { data: { ...signedIn('t1', 3600), mfaEnrolmentRequired: true } } }),
      '/auth/desktop/refresh': () => ({ status: 200, body: { data: signedIn('t2', 3600) } }),
    });
    await session.login('ann@example.com', 'pw', true);
    expect(session.state.enrolmentRequired).toBe(true);
    await session.checkEnrolment();
    expect(requests.filter((r) => r.path === '/auth/desktop/refresh')).toHaveLength(1);
    expect(session.state.enrolmentRequired).toBe(false);
    await expect(session.validToken()).resolves.toBe('t2');
  });

  it('an API call refused with MFA_ENROLMENT_REQUIRED marks the session for enrolment', async () => {
    const { session, api } = setup({
      '/auth/desktop/login': () => ({ status: 200, body: { data: signedIn('t1', 3600) } }),
      '/organisations/o1/desktop/config': () => ({
        status: 403,
        body: { error: { code: 'MFA_ENROLMENT_REQUIRED', message: 'enrol' } },
      }),
    });
    await session.login('ann@example.com', 'pw', true);
    await expect(api.get(api.organisationPath('/desktop/config'))).rejects.toMatchObject({ status: 403 });
    expect(session.state).toMatchObject({ status: 'signed-in', enrolmentRequired: true });
  });

  it.each([
    [true, 'ann@example.com'],
    [false, null],
  ])('login trims and lower-cases the email; remember %s stores lastEmail %s', async (remember, lastEmail) => {
    const { session, requests, preferences } = setup({
      '/auth/desktop/login': () => ({ status: 200, body: { data: { status: 'mfa_required', challengeId: 'c1' } } }),
    });
    await session.login('  Ann@Example.COM ', 'pw', remember);
    expect((requests[0]!.body as { email: string }).email).toBe('ann@example.com');
    expect(preferences.current.lastEmail).toBe(lastEmail);
    expect(session.state.status).toBe('mfa');
  });
});
