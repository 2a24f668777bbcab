import { toBridgeError } from './errors';
import type { BridgeTransport } from './transport';
import {
  type AuthRefresh,
  EVENT_PREFIX,
  type AppInfo,
  type BridgeEventName,
  type BridgeEvents,
  type CaptureSummary,
  type CoreAuth,
  type DesktopPreferences,
  type LastStop,
  type NetworkStatus,
  type PermissionKind,
  type PermissionsReport,
  type PreferencesPatch,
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

// Typed client of the core: one method per command, failures as BridgeError.
export class TrackerBridge {
  constructor(readonly transport: BridgeTransport) {}

  get simulated(): boolean {
    return this.transport.kind === 'simulated';
  }

  private async call<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    try {
      return (await this.transport.invoke(cmd, args)) as T;
    } catch (rejection) {
      throw toBridgeError(rejection);
    }
  }

  getAppInfo = () => this.call<AppInfo>('app_info');
  loadSession = () => this.call<StoredSession | null>('session_load');
  saveSession = (session: StoredSession, persist: boolean) => this.call<null>('session_save', { session, persist });
  clearSession = () => this.call<null>('session_clear');
  setAuth = (auth: CoreAuth) => this.call<null>('auth_set', { auth });
  refreshAuth = (rejected: string | null) => this.call<AuthRefresh>('auth_refresh', { rejected });
  clearAuth = () => this.call<null>('auth_clear');
  getPreferences = () => this.call<DesktopPreferences>('preferences_get');
  updatePreferences = (patch: PreferencesPatch) => this.call<DesktopPreferences>('preferences_update', { patch });
  getTrackerSnapshot = () => this.call<TrackerSnapshot>('tracker_snapshot');
  // Once per earlier stop: a second call answers null.
  takeLastStop = () => this.call<LastStop | null>('tracker_last_stop');
  startTracking = (request: StartTrackingRequest) => this.call<TrackerSnapshot>('tracker_start', { request });
  stopTracking = (reason: StopReason) => this.call<TrackerSnapshot>('tracker_stop', { reason });
  updateTrackerSettings = (settings: TrackerSettings) =>
    this.call<TrackerSnapshot>('tracker_update_settings', { settings });
  getQueueStatus = () => this.call<QueueStatus>('queue_status');
  getTimeToday = (since: number) => this.call<TimeToday>('time_today', { since });
  listRecentCaptures = (query: RecentCapturesQuery) => this.call<CaptureSummary[]>('captures_recent', { query });
  getCaptureImage = (id: string) => this.call<string>('capture_image', { id });
  getNetworkStatus = () => this.call<NetworkStatus>('network_status');
  getPermissions = () => this.call<PermissionsReport>('permissions_get');
  requestPermission = (kind: PermissionKind) => this.call<PermissionsReport>('permissions_request', { kind });
  openPermissionSettings = (kind: PermissionKind) => this.call<null>('permissions_open_settings', { kind });
  showWindow = () => this.call<null>('window_show');
  hideWindow = () => this.call<null>('window_hide');
  quit = () => this.call<never>('app_quit');
  openExternal = (url: string) => this.call<null>('open_external', { url });
  checkForUpdate = () => this.call<UpdateCheckResult>('update_check');
  installUpdate = () => this.call<null>('update_install');
  answerReminder = () => this.call<null>('reminder_answer');

  // Subscribes to "quorvel://<name>". The returned function also cancels a
  // subscription that has not completed yet.
  on<N extends BridgeEventName>(name: N, handler: (payload: BridgeEvents[N]) => void): () => void {
    let cancelled = false;
    let unlisten: (() => void) | null = null;
    this.transport
      .listen(EVENT_PREFIX + name, (payload) => handler(payload as BridgeEvents[N]))
      .then((stop) => {
        if (cancelled) stop();
        else unlisten = stop;
      })
      .catch(() => {
        // a failed subscription only means no events
      });
    return () => {
      cancelled = true;
      if (unlisten) {
        unlisten();
        unlisten = null;
      }
    };
  }
}
