// An in-memory stand-in for the native core, used when the page runs in a plain
// browser (development, browser tests). It keeps the kept session, preferences and
// install id in the tab's session storage, simulates captures, uploads, permission
// prompts and updates, and follows the core's rules where the pages depend on them.

import { isSessionEnding, type BridgeErrorCode } from './errors';
import { PREFERENCE_RULES } from './records';
import type { BridgeTransport, EventListener } from './transport';
import {
  EVENT_PREFIX,
  defaultPreferences,
  isRunningState,
  type AppInfo,
  type AuthRefresh,
  type BridgeEventName,
  type BridgeEvents,
  type CaptureSummary,
  type CoreAuth,
  type DesktopPreferences,
  type LastStop,
  type NetworkStatus,
  type PermissionItem,
  type PermissionKind,
  type PermissionsReport,
  type QueueStatus,
  type RecentCapturesQuery,
  type StartTrackingRequest,
  type StopReason,
  type StoredSession,
  type TimeToday,
  type TrackerSettings,
  type TrackerSnapshot,
  type UpdateCheckResult,
} from './types';
import { compareVersions } from '../lib/version';
import { APP_VERSION, BUILD_CHANNEL } from './environment';
import { SimulatedDuties } from './simulated-duties';

export type MockPlatform = 'windows' | 'macos' | 'linux-x11' | 'linux-wayland';

export interface SimulationOptions {
  platform: MockPlatform;
  permissionsDenied: boolean;
  timeScale: number;
  version: string;
  update: string | null;
  apiOrigin: string | null;
  // a copy the system's package manager installed and updates
  managedBySystem: boolean;
}

const STORAGE = {
  session: 'quorvel.sim.session',
  preferences: 'quorvel.sim.preferences',
  installId: 'quorvel.sim.install-id',
  granted: 'quorvel.sim.granted',
  lastRun: 'quorvel.sim.last-run',
} as const;

const STOP_REASONS: StopReason[] = ['user', 'task-change', 'sign-out', 'update-required', 'quit', 'captures-refused'];

// The last run as the core keeps it across starts (its last-run.json); a reload of the page is
// the simulation's restart.
interface RunRecord {
  userId: string;
  organisationId: string;
  startedAt: number;
  stoppedAt: number | null;
  reason: string | null;
  reported: boolean;
}
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;

export function readSimulationOptions(search: string): SimulationOptions {
  const query = new URLSearchParams(search);
  const platform = query.get('mockPlatform');
  const scale = Number(query.get('mockTimeScale'));
  const origin = query.get('mockApiOrigin');
  return {
    platform:
      platform === 'windows' || platform === 'macos' || platform === 'linux-x11' || platform === 'linux-wayland'
        ? platform
        : 'linux-x11',
    permissionsDenied: query.get('mockPermissions') === 'denied',
    timeScale: Number.isFinite(scale) && scale > 0 ? scale : 1,
    version: query.get('mockVersion')?.trim() || APP_VERSION,
    update: query.get('mockUpdate')?.trim() || null,
    apiOrigin: origin ? originOf(origin) : null,
    managedBySystem: query.get('mockInstall') === 'system',
  };
}

function originOf(text: string): string | null {
  try {
    const url = new URL(text.trim());
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
    if (url.username || url.password || url.search || url.hash || (url.pathname !== '/' && url.pathname !== '')) {
      return null;
    }
    return url.origin;
  } catch {
    return null;
  }
}

const fail = (code: BridgeErrorCode, message: string): never => {
  throw { code, message };
};

function required<T>(args: Record<string, unknown>, key: string): T {
  if (!(key in args) || args[key] === undefined) fail('INVALID_ARGUMENT', `\`${key}\` is required`);
  return args[key] as T;
}

const blank = (value: unknown) => typeof value !== 'string' || value.trim() === '';

function randomId(bytes: number): string {
  const data = new Uint8Array(bytes);
  crypto.getRandomValues(data);
  return btoa(String.fromCharCode(...data)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function storageGet<T>(key: string): T | null {
  try {
    const text = sessionStorage.getItem(key);
    return text === null ? null : (JSON.parse(text) as T);
  } catch {
    return null;
  }
}

function storageSet(key: string, value: unknown): void {
  try {
    if (value === null) sessionStorage.removeItem(key);
    else sessionStorage.setItem(key, JSON.stringify(value));
  } catch {
    // storage full or unavailable: the simulation keeps running in memory
  }
}

function thumbnail(index: number): string {
  const hue = (index * 47) % 360;
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" width="160" height="100">` +
    `<rect width="160" height="100" fill="hsl(${hue} 40% 90%)"/>` +
    `<rect x="12" y="14" width="96" height="10" rx="3" fill="hsl(${hue} 30% 60%)"/>` +
    `<rect x="12" y="34" width="136" height="52" rx="4" fill="hsl(${hue} 25% 75%)"/></svg>`;
  return `data:image/svg+xml;base64,${btoa(svg)}`;
}

export class SimulatedCore implements BridgeTransport {
  readonly kind = 'simulated' as const;
  private readonly listeners = new Map<string, Set<EventListener>>();
  private sessionCache: StoredSession | null | undefined = undefined;
  private auth: CoreAuth | null = null;
  private settings: TrackerSettings | null = null;
  private snapshot: TrackerSnapshot = {
    state: 'stopped',
    target: null,
    startedAt: null,
    nextCaptureAt: null,
    lastCaptureAt: null,
  };
  private run: { userId: string; organisationId: string; intervalMinutes: number } | null = null;
  // whose run the snapshot's target was: outside a run it is shown to that account only
  private owner: { userId: string; organisationId: string } | null = null;
  private captureTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly captures: CaptureSummary[] = [];
  private network: NetworkStatus = { online: true, lastOnlineAt: Date.now() };
  private granted: PermissionKind[];
  private installing = false;
  private refusal: string | null = null;
  // What the previous start left of its last run, until told once; whether the stored record
  // is still that one.
  private previousRun: RunRecord | null = null;
  private storeHoldsPrevious = false;
  // The heartbeat, the automatic update and the task reminder, as the core runs them.
  private readonly duties = new SimulatedDuties({
    auth: () => this.auth,
    snapshot: () => this.view(),
    running: () => isRunningState(this.snapshot.state),
    reminderPreference: () => this.preferences().taskReminderMinutes,
    describe: () => {
      const info = this.appInfo();
      const platform = this.options.platform === 'windows' ? 'WINDOWS' : this.options.platform === 'macos' ? 'MACOS' : 'LINUX';
      return { appVersion: info.version, platform, osVersion: info.osVersion };
    },
    stopForUpdate: () => this.stop('update-required'),
    updateAvailable: () => this.checkUpdate().available,
    install: () => this.install(),
    emit: (name, payload) => this.emit(name, payload),
  });

  constructor(readonly options: SimulationOptions) {
    this.granted = storageGet<PermissionKind[]>(STORAGE.granted) ?? [];
    const run = storageGet<RunRecord>(STORAGE.lastRun);
    if (run && !run.reported) {
      // a run never seen to end ended, as far as anyone knows, when it started (the simulation
      // keeps no captures across a reload)
      this.previousRun = run.stoppedAt === null ? { ...run, stoppedAt: run.startedAt, reason: 'ended' } : run;
      this.storeHoldsPrevious = true;
    }
  }

  async invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    const handler = this.commands[cmd];
    if (!handler) throw `command ${cmd} not found`;
    // Answer asynchronously, like the real channel does.
    await Promise.resolve();
    return handler(args ?? {});
  }

  listen(name: string, listener: EventListener): Promise<() => void> {
    let set = this.listeners.get(name);
    if (!set) this.listeners.set(name, (set = new Set()));
    set.add(listener);
    return Promise.resolve(() => {
      set.delete(listener);
    });
  }

  emit<N extends BridgeEventName>(name: N, payload: BridgeEvents[N]): void {
    const copy = JSON.parse(JSON.stringify(payload)) as unknown;
    // the duties plan by the tracker, the preferences and the session (its queue status)
    const planned = name === 'tracker-state' || name === 'preferences' || name === 'queue';
    queueMicrotask(() => {
      if (planned) this.duties.changed();
      for (const listener of [...(this.listeners.get(EVENT_PREFIX + name) ?? [])]) listener(copy);
    });
  }

  // Test and development helpers, not part of the command surface.
  setOnline(online: boolean): void {
    this.network = { online, lastOnlineAt: online ? Date.now() : this.network.lastOnlineAt };
    this.emit('network', this.network);
    if (isRunningState(this.snapshot.state)) {
      this.snapshot = { ...this.snapshot, state: online ? 'tracking' : 'offline' };
      this.emit('tracker-state', this.view());
    }
  }

  // From now on the server refuses every upload for good with this reason (null: accepts again).
  refuseUploads(reason: string | null): void {
    this.refusal = reason;
  }

  trayAction(action: BridgeEvents['tray-action']['action']): void {
    this.emit('tray-action', { action });
  }

  requestToken(reason: BridgeEvents['auth-token-needed']['reason']): void {
    this.emit('auth-token-needed', { reason });
  }

  // Ends the duties' timers (tests).
  dispose(): void {
    this.duties.dispose();
  }

  get currentAuth(): CoreAuth | null {
    return this.auth;
  }

  private readonly commands: Record<string, (args: Record<string, unknown>) => unknown> = {
    app_info: () => this.appInfo(),
    app_quit: () => {
      this.stop('quit');
      return null;
    },
    auth_clear: () => {
      this.changeIdentity(null);
      return null;
    },
    auth_refresh: (args) => this.refreshAuth((args.rejected as string | null | undefined) ?? null),
    auth_set: (args) => this.setAuth(required<CoreAuth>(args, 'auth')),
    capture_image: (args) => {
      const id = required<string>(args, 'id');
      const capture = this.auth && this.captures.find((c) => c.id === id && c.userId === this.auth?.userId);
      if (!capture) fail('NOT_FOUND', 'capture not in the queue');
      return capture!.thumbnailDataUrl;
    },
    captures_recent: (args) => this.recent(required<RecentCapturesQuery>(args, 'query')),
    time_today: (args) => this.timeToday(required<number>(args, 'since')),
    network_status: () => ({ ...this.network }),
    open_external: (args) => {
      const url = required<string>(args, 'url');
      if (!/^(https?:|mailto:)/.test(url)) fail('URL_NOT_ALLOWED', 'URL not allowed: scheme');
      window.open(url, '_blank', 'noopener');
      return null;
    },
    permissions_get: () => this.permissions(),
    permissions_open_settings: (args) => {
      this.grant(required<PermissionKind>(args, 'kind'));
      return null;
    },
    permissions_request: (args) => {
      this.grant(required<PermissionKind>(args, 'kind'));
      const report = this.permissions();
      this.emit('permissions', report);
      return report;
    },
    preferences_get: () => this.preferences(),
    preferences_update: (args) => this.updatePreferences(required<Partial<DesktopPreferences>>(args, 'patch')),
    queue_status: () => this.queueStatus(),
    reminder_answer: () => {
      this.duties.answered();
      return null;
    },
    session_clear: () => {
      this.sessionCache = null;
      storageSet(STORAGE.session, null);
      return null;
    },
    session_load: () => {
      if (this.sessionCache === undefined) this.sessionCache = storageGet<StoredSession>(STORAGE.session);
      return this.sessionCache;
    },
    session_save: (args) => {
      const session = required<StoredSession>(args, 'session');
      const persist = required<boolean>(args, 'persist');
      if (blank(session.refreshToken)) fail('INVALID_ARGUMENT', 'refreshToken is required');
      if (blank(session.userId) || blank(session.organisationId) || blank(session.deviceId)) {
        fail('INVALID_ARGUMENT', 'userId, organisationId and deviceId are required');
      }
      this.sessionCache = { ...session };
      // Without "persist" the session lives only in memory for this run.
      storageSet(STORAGE.session, persist ? session : null);
      return null;
    },
    tracker_last_stop: () => this.takeLastStop(),
    tracker_snapshot: () => this.view(),
    tracker_start: (args) => this.start(required<StartTrackingRequest>(args, 'request')),
    tracker_stop: (args) => {
      const reason = required<StopReason>(args, 'reason');
      if (!STOP_REASONS.includes(reason)) {
        fail(
          'INVALID_ARGUMENT',
          '`reason`: unknown variant, expected one of `user`, `task-change`, `sign-out`, `update-required`, `quit`, `captures-refused`',
        );
      }
      return this.stop(reason);
    },
    tracker_update_settings: (args) => this.updateSettings(required<TrackerSettings>(args, 'settings')),
    update_check: () => this.checkUpdate(),
    update_install: () => this.install(),
    window_hide: () => null,
    window_show: () => null,
  };

  private appInfo(): AppInfo {
    let installId = storageGet<string>(STORAGE.installId);
    if (!installId) {
      installId = randomId(16);
      storageSet(STORAGE.installId, installId);
    }
    const os: Record<MockPlatform, string> = {
      windows: 'Windows 11',
      macos: 'macOS 15.1',
      'linux-x11': 'Debian GNU/Linux 12 (bookworm)',
      'linux-wayland': 'Debian GNU/Linux 12 (bookworm)',
    };
    return {
      version: this.options.version,
      osVersion: os[this.options.platform],
      hostname: 'simulated-desktop',
      installId,
      arch: 'x86_64',
      channel: BUILD_CHANNEL,
      apiOriginOverride: this.options.apiOrigin,
      updateRolledBack: null,
      managedBySystem: this.options.managedBySystem,
    };
  }

  private setAuth(auth: CoreAuth): null {
    if (blank(auth.accessToken)) fail('INVALID_ARGUMENT', 'accessToken is required');
    if (!auth.userId || !auth.organisationId || !auth.deviceId) {
      fail('INVALID_ARGUMENT', 'userId, organisationId and deviceId are required');
    }
    let ok = false;
    try {
      const url = new URL(auth.apiBaseUrl.trim());
      const local = url.hostname === 'localhost' || url.hostname === '127.0.0.1';
      const development = BUILD_CHANNEL === 'beta' || BUILD_CHANNEL === 'staging';
      ok = url.protocol === 'https:' || (url.protocol === 'http:' && local && development);
    } catch {
      ok = false;
    }
    if (!ok) fail('INVALID_ARGUMENT', 'apiBaseUrl must be an https URL (http://localhost only in beta and staging builds)');
    if (
      this.run &&
      isRunningState(this.snapshot.state) &&
      (this.run.userId !== auth.userId || this.run.organisationId !== auth.organisationId)
    ) {
      this.stop('account-change');
    }
    this.changeIdentity({ ...auth });
    this.emit('queue', this.queueStatus());
    this.uploadSoon();
    return null;
  }

  // The page's token refresh, made here as the core makes it: one at a time, the token held
  // when it is fresh and not the rejected one, else the kept session's refresh token spent.
  private refreshing: Promise<AuthRefresh> | null = null;
  private refreshAuth(rejected: string | null): Promise<AuthRefresh> {
    if (!this.refreshing) {
      this.refreshing = this.runRefresh(rejected).finally(() => {
        this.refreshing = null;
      });
    }
    return this.refreshing;
  }

  private async runRefresh(rejected: string | null): Promise<AuthRefresh> {
    const auth = this.auth;
    if (auth && auth.expiresAt - Date.now() > 60_000 && auth.accessToken !== rejected) {
      return { outcome: 'refreshed', accessToken: auth.accessToken, expiresAt: auth.expiresAt };
    }
    const kept = this.commands.session_load({}) as StoredSession | null;
    if (!auth || !kept || kept.userId !== auth.userId || kept.organisationId !== auth.organisationId) {
      return { outcome: 'no-session' };
    }
    let answer: Response;
    let doc: { data?: Record<string, unknown>; error?: { code?: string } } | null;
    try {
      answer = await fetch(`${auth.apiBaseUrl.replace(/\/+$/, '')}/auth/desktop/refresh`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
        body: JSON.stringify({ refreshToken: kept.refreshToken }),
      });
      doc = (await answer.json().catch(() => null)) as typeof doc;
    } catch {
      return { outcome: 'try-again' };
    }
    if (!answer.ok) {
      const code = doc?.error?.code ?? '';
      if (!isSessionEnding(code) && answer.status !== 401) return { outcome: 'try-again' };
      this.stop('sign-out');
      this.changeIdentity(null);
      this.commands.session_clear({});
      return { outcome: 'ended', code: code || 'AUTH_REFRESH_INVALID' };
    }
    const data = doc?.data ?? {};
    const { accessToken, refreshToken, expiresIn } = data;
    if (typeof accessToken !== 'string' || typeof refreshToken !== 'string' || typeof expiresIn !== 'number') {
      return { outcome: 'try-again' };
    }
    const persisted = storageGet<StoredSession>(STORAGE.session) !== null;
    const rotated: StoredSession = {
      ...kept,
      refreshToken,
      refreshExpiresAt: typeof data.refreshExpiresAt === 'string' ? data.refreshExpiresAt : '',
    };
    this.sessionCache = rotated;
    storageSet(STORAGE.session, persisted ? rotated : null);
    const expiresAt = Date.now() + expiresIn * 1000;
    this.setAuth({ ...auth, accessToken, expiresAt });
    const enrolment = data.mfaEnrolmentRequired;
    return {
      outcome: 'refreshed',
      accessToken,
      expiresAt,
      ...(typeof enrolment === 'boolean' ? { mfaEnrolmentRequired: enrolment } : {}),
    };
  }

  private permissionItems(): PermissionItem[] {
    if (this.options.platform === 'linux-wayland') {
      // the portal's screen sharing, asked once; the input devices are not readable
      const screen = !this.options.permissionsDenied || this.granted.includes('screen-recording');
      return [
        { kind: 'screen-recording', state: screen ? 'granted' : 'not-determined', required: true },
        { kind: 'input-monitoring', state: 'denied', required: false },
      ];
    }
    if (this.options.platform !== 'macos') return [];
    const state = (kind: PermissionKind): PermissionItem['state'] =>
      !this.options.permissionsDenied || this.granted.includes(kind) ? 'granted' : 'denied';
    return [
      { kind: 'screen-recording', state: state('screen-recording'), required: true },
      { kind: 'accessibility', state: state('accessibility'), required: true },
    ];
  }

  private permissions(): PermissionsReport {
    const items = this.permissionItems();
    const platform = this.options.platform;
    return {
      platform: platform === 'macos' ? 'MACOS' : platform === 'windows' ? 'WINDOWS' : 'LINUX',
      displayServer: platform === 'linux-x11' ? 'x11' : platform === 'linux-wayland' ? 'wayland' : null,
      items,
      limitations: platform === 'linux-wayland' ? ['input-counts'] : [],
      ready: items.every((item) => !item.required || item.state === 'granted'),
      restartRequired: false,
      ...(platform === 'linux-wayland' ? this.waylandSession(items) : {}),
    };
  }

  // As a sway session reports itself (see the program's Wayland permissions report).
  private waylandSession(items: PermissionItem[]): Pick<PermissionsReport, 'desktop' | 'capabilities'> {
    const screen = items[0]?.state === 'granted';
    return {
      desktop: 'sway',
      capabilities: [
        {
          capability: 'screenshots',
          status: screen ? 'available' : 'needs-permission',
          route: 'ScreenCast portal',
          nextStep: screen ? null : 'Choose Allow… and pick the screens to share. Your desktop remembers the choice.',
        },
        {
          capability: 'input-counts',
          status: 'needs-permission',
          route: 'input devices',
          nextStep:
            'Ask your administrator to add your account to the input group, then sign in again. Until then your activity is judged by your idle time.',
        },
        { capability: 'idle-time', status: 'available', route: 'ext-idle-notify-v1', nextStep: null },
        { capability: 'active-window', status: 'available', route: 'wlr-foreign-toplevel-management', nextStep: null },
        { capability: 'tray', status: 'available', route: 'StatusNotifierItem', nextStep: null },
      ],
    };
  }

  private grant(kind: PermissionKind): void {
    if (!this.granted.includes(kind)) this.granted = [...this.granted, kind];
    storageSet(STORAGE.granted, this.granted);
  }

  private preferences(): DesktopPreferences {
    return { ...defaultPreferences(), ...(storageGet<Partial<DesktopPreferences>>(STORAGE.preferences) ?? {}) };
  }

  // Follows the core's rules of each preference (PREFERENCE_RULES, made from its field list):
  // a value outside its list fails while the change is read, then the first other rule broken
  // in the record's order; keys the record does not have are ignored.
  private updatePreferences(patch: Partial<DesktopPreferences>): DesktopPreferences {
    const keys = Object.keys(PREFERENCE_RULES) as (keyof DesktopPreferences)[];
    for (const key of keys) {
      const { oneOf, message } = PREFERENCE_RULES[key];
      const value = patch[key];
      if (oneOf && value != null && !oneOf.includes(value as number)) fail('INVALID_ARGUMENT', `\`patch\`: ${message}`);
    }
    for (const key of keys) {
      const { maxChars, maxEntries, message = '' } = PREFERENCE_RULES[key];
      const value = patch[key];
      if (value == null) continue;
      if (maxChars !== undefined && typeof value === 'string' && (Array.from(value).length > maxChars || CONTROL.test(value))) {
        fail('INVALID_ARGUMENT', message);
      }
      if (maxEntries !== undefined && Object.keys(value).length > maxEntries) fail('INVALID_ARGUMENT', message);
    }
    const next: DesktopPreferences = { ...this.preferences() };
    for (const key of keys) {
      const value = patch[key];
      if (value === undefined || (value === null && !PREFERENCE_RULES[key].nullable)) continue;
      (next as unknown as Record<string, unknown>)[key] = value;
    }
    storageSet(STORAGE.preferences, next);
    this.emit('preferences', next);
    return next;
  }

  private queueStatus(): QueueStatus {
    const mine = this.auth ? this.captures.filter((c) => c.userId === this.auth?.userId) : [];
    const pending = mine.filter((c) => c.status === 'pending');
    return {
      pending: pending.length,
      uploading: mine.filter((c) => c.status === 'uploading').length,
      failed: mine.filter((c) => c.status === 'failed').length,
      oldestPendingAt: pending.length ? Math.min(...pending.map((c) => c.capturedAt)) : null,
    };
  }

  private recent(query: RecentCapturesQuery): CaptureSummary[] {
    const all = 'allTasks' in query && query.allTasks === true;
    if ((!all && !('projectId' in query && query.projectId !== undefined)) || query.since === undefined) {
      fail('INVALID_ARGUMENT', '`query`: missing field `projectId`');
    }
    if (query.limit === undefined) fail('INVALID_ARGUMENT', '`query`: missing field `limit`');
    const auth = this.auth;
    if (!auth) return [];
    const sameTask = (c: CaptureSummary) =>
      all ||
      ('projectId' in query &&
        c.projectId === query.projectId &&
        c.taskId === (query.taskId ?? null) &&
        (query.taskId != null || c.customTaskName === (query.customTaskName ?? null)));
    return this.captures
      .filter(
        (c) =>
          c.userId === auth.userId &&
          c.organisationId === auth.organisationId &&
          sameTask(c) &&
          c.capturedAt >= query.since,
      )
      .sort((a, b) => b.capturedAt - a.capturedAt)
      .slice(0, query.limit);
  }

  private checkSettings(settings: TrackerSettings): void {
    const min = settings.captureIntervalMinMinutes;
    const max = settings.captureIntervalMaxMinutes;
    if (!(Number.isInteger(min) && Number.isInteger(max) && min >= 1 && min <= max && max <= 60)) {
      fail('INVALID_ARGUMENT', 'capture interval must satisfy 1 <= min <= max <= 60');
    }
    if (!/^\s*[vV]?\d+(\.\d+){0,2}(-[0-9A-Za-z.-]+)?(\+.*)?\s*$/.test(settings.minSupportedVersion ?? '')) {
      fail('INVALID_ARGUMENT', 'settings.minSupportedVersion is not a version');
    }
  }

  private recordRun(run: RunRecord): void {
    this.storeHoldsPrevious = false;
    storageSet(STORAGE.lastRun, run);
  }

  private takeLastStop(): LastStop | null {
    const auth = this.auth;
    const run = this.previousRun;
    if (!auth || !run || run.userId !== auth.userId || run.organisationId !== auth.organisationId) return null;
    this.previousRun = null;
    if (this.storeHoldsPrevious) storageSet(STORAGE.lastRun, { ...run, reported: true });
    return { reason: run.reason as LastStop['reason'], stoppedAt: run.stoppedAt!, startedAt: run.startedAt };
  }

  private versionMet(minimum: string): boolean {
    return compareVersions(this.options.version, minimum) >= 0;
  }

  private timeToday(since: number): TimeToday {
    if (typeof since !== 'number' || !Number.isInteger(since)) fail('INVALID_ARGUMENT', '`since`: invalid type, expected i64');
    const auth = this.auth;
    const counted = auth
      ? this.captures.filter(
          (c) =>
            c.userId === auth.userId &&
            c.organisationId === auth.organisationId &&
            c.capturedAt >= since &&
            c.status !== 'failed',
        )
      : [];
    return { minutes: counted.reduce((sum, c) => sum + c.intervalMinutes, 0), captures: counted.length };
  }

  private view(): TrackerSnapshot {
    const mine =
      this.auth !== null &&
      this.owner !== null &&
      this.auth.userId === this.owner.userId &&
      this.auth.organisationId === this.owner.organisationId;
    if (isRunningState(this.snapshot.state) || mine) return { ...this.snapshot };
    return { ...this.snapshot, target: null, lastCaptureAt: null };
  }

  private changeIdentity(auth: CoreAuth | null): void {
    const before = JSON.stringify(this.view());
    this.auth = auth;
    if (JSON.stringify(this.view()) !== before) this.emit('tracker-state', this.view());
  }

  private publish(change: Partial<TrackerSnapshot>): void {
    this.snapshot = { ...this.snapshot, ...change };
    this.emit('tracker-state', this.view());
  }

  private start(request: StartTrackingRequest): TrackerSnapshot {
    const { target, settings, consent } = request;
    if (!this.auth) fail('NOT_SIGNED_IN', 'auth_set first');
    if (isRunningState(this.snapshot.state)) fail('ALREADY_TRACKING', 'already tracking: stop first');
    if (!consent || blank(consent.version) || blank(consent.acceptedAt)) {
      fail('CONSENT_REQUIRED', 'no tracking consent record');
    }
    if (blank(target?.projectId)) fail('INVALID_ARGUMENT', 'target.projectId is required');
    if (target.taskId != null) {
      if (blank(target.taskId)) fail('INVALID_ARGUMENT', 'target.taskId must be null or non-empty');
      if (target.customTaskName != null) {
        fail('INVALID_ARGUMENT', 'target.taskId and target.customTaskName are exclusive');
      }
    } else if (target.customTaskName != null) {
      if (blank(target.customTaskName)) fail('INVALID_ARGUMENT', 'target.customTaskName must be null or non-empty');
      if (Array.from(target.customTaskName).length > 1000) {
        fail('INVALID_ARGUMENT', 'target.customTaskName is longer than 1000 characters');
      }
    }
    this.checkSettings(settings);
    this.settings = settings;
    if (!this.versionMet(settings.minSupportedVersion)) {
      if (this.snapshot.state !== 'update-required') this.publish({ state: 'update-required' });
      fail('UPDATE_REQUIRED', "this version is older than the organisation's minimum");
    }
    if (!this.permissions().ready) {
      if (this.snapshot.state !== 'blocked-permissions') this.publish({ state: 'blocked-permissions' });
      fail('PERMISSION_DENIED', 'a required OS permission is missing');
    }
    const now = Date.now();
    const interval = this.drawInterval();
    this.run = { userId: this.auth!.userId, organisationId: this.auth!.organisationId, intervalMinutes: interval };
    this.owner = { userId: this.auth!.userId, organisationId: this.auth!.organisationId };
    this.publish({
      state: this.network.online ? 'tracking' : 'offline',
      target: {
        projectId: target.projectId,
        projectName: target.projectName,
        taskId: target.taskId ?? null,
        customTaskName: target.customTaskName ?? null,
        taskLabel: target.taskLabel,
      },
      startedAt: now,
      nextCaptureAt: now + interval * 60_000,
      lastCaptureAt: null,
    });
    this.recordRun({ ...this.owner!, startedAt: now, stoppedAt: null, reason: null, reported: false });
    this.armCapture();
    return this.view();
  }

  private stop(reason: StopReason | 'account-change'): TrackerSnapshot {
    const ended = this.run;
    if (ended && this.snapshot.startedAt !== null) {
      this.recordRun({
        userId: ended.userId,
        organisationId: ended.organisationId,
        startedAt: this.snapshot.startedAt,
        stoppedAt: Date.now(),
        reason,
        reported: false,
      });
    }
    this.run = null;
    if (this.captureTimer) clearTimeout(this.captureTimer);
    this.captureTimer = null;
    this.publish({
      state: reason === 'update-required' ? 'update-required' : 'stopped',
      startedAt: null,
      nextCaptureAt: null,
    });
    return this.view();
  }

  private updateSettings(settings: TrackerSettings): TrackerSnapshot {
    this.checkSettings(settings);
    this.settings = settings;
    if (!this.versionMet(settings.minSupportedVersion)) {
      if (isRunningState(this.snapshot.state)) this.stop('update-required');
      else if (this.snapshot.state !== 'update-required') this.publish({ state: 'update-required' });
    } else if (this.snapshot.state === 'update-required') {
      this.publish({ state: 'stopped' });
    }
    return this.view();
  }

  private drawInterval(): number {
    const min = this.settings?.captureIntervalMinMinutes ?? 10;
    const max = this.settings?.captureIntervalMaxMinutes ?? min;
    return min + Math.floor(Math.random() * (max - min + 1));
  }

  private armCapture(): void {
    if (this.captureTimer) clearTimeout(this.captureTimer);
    const due = this.snapshot.nextCaptureAt;
    if (!this.run || due === null) return;
    const wait = Math.max(0, (due - Date.now()) / this.options.timeScale);
    this.captureTimer = setTimeout(() => this.capture(), wait);
  }

  private capture(): void {
    const run = this.run;
    const target = this.snapshot.target;
    if (!run || !target) return;
    const now = Date.now();
    const capture: CaptureSummary = {
      id: crypto.randomUUID(),
      userId: run.userId,
      organisationId: run.organisationId,
      projectId: target.projectId,
      taskId: target.taskId,
      customTaskName: target.customTaskName,
      capturedAt: now,
      intervalMinutes: run.intervalMinutes,
      keyboardCount: Math.floor(Math.random() * 400),
      mouseCount: Math.floor(Math.random() * 250),
      idleSeconds: Math.floor(Math.random() * 60),
      windowTitle: 'Quarterly report – Editor',
      appName: 'Editor',
      monitorCount: this.settings?.captureAllMonitors ? 2 : 1,
      status: 'pending',
      lastError: null,
      thumbnailDataUrl: thumbnail(this.captures.length),
    };
    this.captures.push(capture);
    const interval = this.drawInterval();
    this.run = { ...run, intervalMinutes: interval };
    this.publish({ lastCaptureAt: now, nextCaptureAt: now + interval * 60_000 });
    this.emit('capture', capture);
    this.emit('queue', this.queueStatus());
    this.armCapture();
    this.uploadSoon();
  }

  // Uploads pending captures of the signed-in user one at a time while online.
  private uploadSoon(): void {
    setTimeout(() => {
      const auth = this.auth;
      if (!auth || !this.network.online) return;
      if (auth.expiresAt - Date.now() < 60_000) {
        this.emit('auth-token-needed', { reason: 'expiring' });
        return;
      }
      const next = this.captures.find((c) => c.userId === auth.userId && c.status === 'pending');
      if (!next) return;
      next.status = 'uploading';
      this.emit('capture', next);
      this.emit('queue', this.queueStatus());
      setTimeout(() => {
        next.status = this.refusal === null ? 'uploaded' : 'failed';
        next.lastError = this.refusal;
        this.emit('capture', next);
        this.emit('queue', this.queueStatus());
        this.uploadSoon();
      }, 800 / this.options.timeScale);
    }, 200);
  }

  private checkUpdate(): UpdateCheckResult {
    // the system's package manager brings a system copy's updates: nothing is offered here
    const offered = this.options.managedBySystem ? null : this.options.update;
    const available = offered !== null && compareVersions(offered, this.options.version) > 0;
    return {
      available,
      currentVersion: this.options.version,
      version: available ? offered : null,
      notes: available ? 'Smaller uploads and a clearer tracking screen.' : null,
      publishedAt: available ? new Date().toISOString() : null,
    };
  }

  private async install(): Promise<null> {
    if (this.options.managedBySystem) fail('UPDATE_FAILED', "this installation is updated by the system's package manager");
    if (!this.checkUpdate().available) fail('UPDATE_FAILED', 'no update available');
    if (this.installing) fail('UPDATE_FAILED', 'the update failed');
    this.installing = true;
    const total = 4_000_000;
    for (const [downloadedBytes, phase] of [
      [1_000_000, 'downloading'],
      [total, 'downloading'],
      [total, 'verifying'],
      [total, 'installing'],
    ] as const) {
      this.emit('update-progress', { downloadedBytes, totalBytes: total, phase });
      await new Promise((resolve) => setTimeout(resolve, 300 / this.options.timeScale));
    }
    this.stop('quit');
    // A real install restarts the program on the new version.
    const url = new URL(window.location.href);
    url.searchParams.set('mockVersion', this.options.update!);
    url.searchParams.delete('mockUpdate');
    window.location.replace(url.toString());
    return null;
  }
}
