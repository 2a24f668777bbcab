import { ApiError, isSessionEnding, NETWORK_ERROR_MESSAGE } from '../../shared/api/errors';
import type { PreferencesService } from '../../shared/api/preferences';
import type { TrackerBridge } from '../../shared/api/tracker-bridge';
import type { AuthRefresh, StoredSession } from '../../shared/api/types';
import type { SessionAccess, WebApiClient } from '../../shared/api/web-api-client';
import type { DeviceDescription } from '../../shared/api/device';
import { Store } from '../../shared/lib/store';
import { SECOND, systemClock, type Clock } from '../../shared/lib/time';

export type SessionStatus = 'starting' | 'signed-out' | 'mfa' | 'choose-organisation' | 'signed-in';

export interface SessionUser {
  id: string;
  email: string;
  systemRole?: string;
  minimizeToTray?: boolean;
  hideTrayNotifications?: boolean;
  [key: string]: unknown;
}

export interface Organisation {
  id: string;
  name: string;
}

export interface SessionState {
  status: SessionStatus;
  user: SessionUser | null;
  organisation: Organisation | null;
  deviceId: string | null;
  enrolmentRequired: boolean;
  choices: Organisation[];
  endedReason: string | null;
  resumable: { email: string; organisationName: string } | null;
  startupError: ApiError | null;
  persist: boolean;
}

interface SignedInAnswer {
  status?: 'signed_in';
  accessToken: string;
  expiresIn: number;
  refreshToken: string;
  refreshExpiresAt: string;
  user: SessionUser;
  organisation: Organisation;
  deviceId: string;
  mfaEnrolmentRequired: boolean;
}

type LoginAnswer =
  | (SignedInAnswer & { status: 'signed_in' })
  | { status: 'mfa_required'; challengeId: string }
  | { status: 'organisation_required'; selectionToken: string; organisations: Organisation[] };

export type SessionHook = () => unknown;

export interface SessionDeps {
  bridge: TrackerBridge;
  api: WebApiClient;
  preferences: PreferencesService;
  device: () => DeviceDescription;
  clock?: Clock;
}

const REFRESH_AHEAD = 60 * SECOND;
const MIN_REFRESH_DELAY = 5 * SECOND;
const FRESH_MARGIN = 30 * SECOND;

export const initialSessionState = (): SessionState => ({
  status: 'starting',
  user: null,
  organisation: null,
  deviceId: null,
  enrolmentRequired: false,
  choices: [],
  endedReason: null,
  resumable: null,
  startupError: null,
  persist: true,
});

// When the next refresh runs: a minute before the token expires, never sooner
// than five seconds from now.
export function refreshDelay(expiresAt: number, now: number): number {
  return Math.max(expiresAt - REFRESH_AHEAD - now, MIN_REFRESH_DELAY);
}

// Owns the sign-in state and the tokens. The refresh token is kept by the core
// (session_save) and read back for each refresh; the access token lives here and
// is handed to the core with auth_set.
export class SessionService implements SessionAccess {
  readonly store = new Store<SessionState>(initialSessionState());
  readonly signInHooks: SessionHook[] = [];
  readonly signOutHooks: SessionHook[] = [];

  private accessToken: string | null = null;
  private expiresAt = 0;
  private challengeId: string | null = null;
  private selectionToken: string | null = null;
  private refreshTimer: unknown = null;
  private inFlight: Promise<string> | null = null;
  // Bumped on every tear-down so a refresh answer that arrives afterwards is dropped.
  private generation = 0;
  private readonly clock: Clock;

  constructor(private readonly deps: SessionDeps) {
    this.clock = deps.clock ?? systemClock;
  }

  get state(): SessionState {
    return this.store.get();
  }

  private patch(change: Partial<SessionState>): void {
    this.store.set({ ...this.store.get(), ...change });
  }

  organisationId(): string | null {
    return this.state.organisation?.id ?? null;
  }

  get tokenExpiresAt(): number {
    return this.expiresAt;
  }

  private async loadKept(): Promise<StoredSession | null> {
    try {
      return await this.deps.bridge.loadSession();
    } catch {
      return null;
    }
  }

  async restore(): Promise<void> {
    let prefs = this.deps.preferences.current;
    try {
      prefs = await this.deps.preferences.load();
    } catch {
      // defaults
    }
    const kept = await this.loadKept();
    if (!kept) {
      this.patch({ status: 'signed-out' });
      return;
    }
    this.patch({ resumable: { email: kept.email, organisationName: kept.organisationName } });
    if (!(prefs.rememberMe && prefs.loginAutomatically)) {
      this.patch({ status: 'signed-out' });
      return;
    }
    try {
      await this.resume();
    } catch (error) {
      const startupError = error instanceof ApiError ? error : new ApiError(0, 'UNKNOWN', String(error));
      if (this.state.status !== 'signed-in') this.patch({ startupError, status: 'signed-out' });
    }
  }

  async resume(): Promise<void> {
    const kept = await this.loadKept();
    if (!kept) {
      this.patch({ resumable: null, status: 'signed-out' });
      throw new ApiError(401, 'AUTH_REFRESH_INVALID', 'No kept session');
    }
    this.patch({ persist: this.deps.preferences.current.rememberMe });
    let answer: SignedInAnswer;
    try {
      answer = await this.postRefresh(kept.refreshToken);
    } catch (error) {
      if (error instanceof ApiError && (isSessionEnding(error.code) || error.status === 401)) {
        await this.tearDown(isSessionEnding(error.code) ? error.code : 'AUTH_REFRESH_INVALID');
      }
      throw error;
    }
    await this.establish(answer);
  }

  async login(email: string, password: string, remember: boolean): Promise<void> {
    const address = email.trim().toLowerCase();
    this.patch({ persist: remember, endedReason: null, startupError: null });
    try {
      await this.deps.preferences.update({ rememberMe: remember, lastEmail: remember ? address : null });
    } catch {
      // the sign-in goes on without remembering
    }
    const answer = await this.deps.api.request<LoginAnswer>('POST', '/auth/desktop/login', {
      body: { email: address, password, device: this.deps.device() },
    });
    await this.handleAnswer(answer);
  }

  async submitMfa(input: { code: string } | { recoveryCode: string }): Promise<void> {
    if (!this.challengeId) throw new ApiError(401, 'MFA_CHALLENGE_INVALID', 'No MFA challenge');
    try {
      const answer = await this.deps.api.request<LoginAnswer>('POST', '/auth/desktop/login/mfa', {
        body: { challengeId: this.challengeId, ...input },
      });
      await this.handleAnswer(answer);
    } catch (error) {
      if (error instanceof ApiError && error.code === 'MFA_CHALLENGE_INVALID') this.cancel();
      throw error;
    }
  }

  async chooseOrganisation(organisationId: string): Promise<void> {
    if (!this.selectionToken) throw new ApiError(401, 'DESKTOP_SELECTION_INVALID', 'No selection');
    try {
      const answer = await this.deps.api.request<LoginAnswer>('POST', '/auth/desktop/login/organisation', {
        body: { selectionToken: this.selectionToken, organisationId },
      });
      await this.handleAnswer(answer);
    } catch (error) {
      if (error instanceof ApiError && error.code === 'DESKTOP_SELECTION_INVALID') this.cancel();
      throw error;
    }
  }

  cancel(): void {
    this.challengeId = null;
    this.selectionToken = null;
    this.patch({ choices: [], status: 'signed-out' });
  }

  private async handleAnswer(answer: LoginAnswer): Promise<void> {
    switch (answer.status) {
      case 'signed_in':
        this.challengeId = null;
        this.selectionToken = null;
        await this.establish(answer);
        return;
      case 'mfa_required':
        this.challengeId = answer.challengeId;
        this.patch({ status: 'mfa' });
        return;
      case 'organisation_required':
        this.selectionToken = answer.selectionToken;
        this.patch({ choices: answer.organisations ?? [], status: 'choose-organisation' });
        return;
      default:
        throw new ApiError(0, 'UNKNOWN', 'Unexpected sign-in answer');
    }
  }

  private async establish(answer: SignedInAnswer): Promise<void> {
    await this.apply(answer);
    this.patch({
      choices: [],
      endedReason: null,
      startupError: null,
      resumable: { email: answer.user.email, organisationName: answer.organisation.name },
      status: 'signed-in',
    });
    for (const hook of this.signInHooks) {
      try {
        await hook();
      } catch {
        // a hook's failure never undoes the sign-in
      }
    }
  }

  private async apply(answer: SignedInAnswer): Promise<void> {
    this.accessToken = answer.accessToken;
    this.expiresAt = this.clock.now() + answer.expiresIn * SECOND;
    this.patch({
      user: answer.user,
      organisation: { id: answer.organisation.id, name: answer.organisation.name },
      deviceId: answer.deviceId,
      enrolmentRequired: answer.mfaEnrolmentRequired === true,
    });
    const { bridge, api } = this.deps;
    try {
      await bridge.saveSession(
        {
          refreshToken: answer.refreshToken,
          refreshExpiresAt: answer.refreshExpiresAt ?? '',
          email: answer.user.email,
          userId: answer.user.id,
          organisationId: answer.organisation.id,
          organisationName: answer.organisation.name,
          deviceId: answer.deviceId,
        },
        this.state.persist,
      );
    } catch {
      // the session still works for this run
    }
    if (this.accessToken && answer.user.id && answer.organisation.id && answer.deviceId) {
      try {
        await bridge.setAuth({
          accessToken: this.accessToken,
          expiresAt: this.expiresAt,
          apiBaseUrl: new URL(api.apiBase, window.location.href).toString().replace(/\/+$/, ''),
          userId: answer.user.id,
          organisationId: answer.organisation.id,
          deviceId: answer.deviceId,
        });
      } catch {
        // the uploader asks again with "auth-token-needed"
      }
    }
    this.scheduleRefresh();
  }

  private scheduleRefresh(): void {
    if (this.refreshTimer !== null) this.clock.clearTimeout(this.refreshTimer);
    const delay = refreshDelay(this.expiresAt, this.clock.now());
    this.refreshTimer = this.clock.setTimeout(() => {
      this.refreshTimer = null;
      this.refresh().catch(() => {
        // a failed background refresh is noticed by the next call
      });
    }, delay);
  }

  // Resuming the kept session is a sign-in: the page spends the kept refresh token itself.
  private postRefresh(refreshToken: string): Promise<SignedInAnswer> {
    return this.deps.api.request<SignedInAnswer>('POST', '/auth/desktop/refresh', { body: { refreshToken } });
  }

  // Single flight: callers that arrive while a refresh runs share its result. The core makes
  // the refresh (auth_refresh), so that the page and the core never spend the same refresh
  // token; it answers with the token it holds when that is fresh and not the `rejected` one.
  refresh(rejected?: string): Promise<string> {
    if (!this.inFlight) {
      this.inFlight = this.runRefresh(rejected ?? null).finally(() => {
        this.inFlight = null;
      });
    }
    return this.inFlight;
  }

  private async runRefresh(rejected: string | null): Promise<string> {
    const generation = this.generation;
    let answer: AuthRefresh;
    try {
      answer = await this.deps.bridge.refreshAuth(rejected);
    } catch {
      throw new ApiError(0, 'NETWORK_ERROR', NETWORK_ERROR_MESSAGE);
    }
    if (generation !== this.generation) throw new ApiError(401, 'AUTH_TOKEN_MISSING', 'Not signed in');
    switch (answer.outcome) {
      case 'refreshed':
        this.accessToken = answer.accessToken;
        this.expiresAt = answer.expiresAt;
        if (typeof answer.mfaEnrolmentRequired === 'boolean') {
          this.patch({ enrolmentRequired: answer.mfaEnrolmentRequired });
        }
        this.scheduleRefresh();
        return answer.accessToken;
      case 'ended':
        await this.tearDown(answer.code);
        throw new ApiError(401, answer.code, 'The session ended');
      case 'no-session':
        await this.tearDown('AUTH_REFRESH_INVALID');
        throw new ApiError(401, 'AUTH_REFRESH_INVALID', 'No kept session');
      default:
        // no answer from the server: the next call or turn tries again
        throw new ApiError(0, 'NETWORK_ERROR', NETWORK_ERROR_MESSAGE);
    }
  }

  // After the user enrolled in two-factor sign-in in the web app: a new token says whether
  // the account is still held.
  async checkEnrolment(): Promise<void> {
    await this.refresh(this.accessToken ?? undefined);
  }

  async validToken(): Promise<string> {
    if (this.accessToken && this.expiresAt - this.clock.now() > FRESH_MARGIN) return this.accessToken;
    return this.refresh();
  }

  // The core's uploader asks for a token ("quorvel://auth-token-needed").
  async handleTokenNeeded(reason: string): Promise<void> {
    if (this.state.status !== 'signed-in') return;
    const { user, organisation, deviceId } = this.state;
    if (reason === 'missing' && this.accessToken && this.expiresAt - this.clock.now() > FRESH_MARGIN) {
      if (!user || !organisation || !deviceId) return;
      await this.deps.bridge
        .setAuth({
          accessToken: this.accessToken,
          expiresAt: this.expiresAt,
          apiBaseUrl: new URL(this.deps.api.apiBase, window.location.href).toString().replace(/\/+$/, ''),
          userId: user.id,
          organisationId: organisation.id,
          deviceId,
        })
        .catch(() => undefined);
      return;
    }
    await this.refresh(this.accessToken ?? undefined).catch(() => undefined);
  }

  markEnrolmentRequired(): void {
    this.patch({ enrolmentRequired: true });
  }

  async setRemember(remember: boolean): Promise<void> {
    this.patch({ persist: remember });
    if (this.state.status !== 'signed-in') return;
    const kept = await this.loadKept();
    if (kept) await this.deps.bridge.saveSession(kept, remember).catch(() => undefined);
  }

  async signOut(): Promise<void> {
    const kept = await this.loadKept();
    await this.tearDown(null);
    if (kept) {
      await this.deps.api
        .request('POST', '/auth/desktop/logout', { body: { refreshToken: kept.refreshToken } })
        .catch(() => undefined);
    }
  }

  endSession(code: string): Promise<void> {
    return this.tearDown(code);
  }

  private async tearDown(reason: string | null): Promise<void> {
    this.generation += 1;
    if (this.refreshTimer !== null) this.clock.clearTimeout(this.refreshTimer);
    this.refreshTimer = null;
    const { bridge } = this.deps;
    const step = async (work: () => unknown) => {
      try {
        await work();
      } catch {
        // each step runs whatever the one before did
      }
    };
    await step(() => bridge.stopTracking('sign-out'));
    await step(() => bridge.clearAuth());
    for (const hook of this.signOutHooks) await step(hook);
    await step(() => bridge.clearSession());
    this.accessToken = null;
    this.expiresAt = 0;
    this.challengeId = null;
    this.selectionToken = null;
    this.patch({
      user: null,
      organisation: null,
      deviceId: null,
      enrolmentRequired: false,
      choices: [],
      resumable: null,
      endedReason: reason,
      status: 'signed-out',
    });
  }
}
