// Shapes of what the core's commands answer and its events carry. The records the core
// writes as field lists come from its copy of them (records.ts).
import type {
  DesktopPreferences,
  NetworkStatus,
  QueueStatus,
  TrackerSnapshot,
} from './records';

export type {
  DesktopPreferences,
  LastSelection,
  NetworkStatus,
  QueueStatus,
  StartTrackingRequest,
  TrackerSettings,
  TrackerSnapshot,
  TrackingConsent,
  TrackingTarget,
} from './records';
export { defaultPreferences } from './records';

export interface AppInfo {
  version: string;
  osVersion: string;
  hostname: string;
  installId: string;
  arch: string;
  channel: string;
  apiOriginOverride: string | null;
  // An update that did not start on this computer and was rolled back: its version.
  updateRolledBack: string | null;
  // Installed by the system's package manager, which brings its updates.
  managedBySystem: boolean;
}

export type TaskReminderMinutes = NonNullable<DesktopPreferences['taskReminderMinutes']>;

export type PreferencesPatch = Partial<DesktopPreferences>;

export interface StoredSession {
  refreshToken: string;
  refreshExpiresAt: string;
  email: string;
  userId: string;
  organisationId: string;
  organisationName: string;
  deviceId: string;
}

export interface CoreAuth {
  accessToken: string;
  expiresAt: number;
  apiBaseUrl: string;
  userId: string;
  organisationId: string;
  deviceId: string;
}

export type TrackerState = 'stopped' | 'tracking' | 'offline' | 'blocked-permissions' | 'update-required';

export const isRunningState = (state: TrackerState) => state === 'tracking' || state === 'offline';

// "captures-refused": the server refused the run's captures for good.
export type StopReason = 'user' | 'task-change' | 'sign-out' | 'update-required' | 'quit' | 'captures-refused';

// The answer of tracker_last_stop: when and why tracking stopped before this start of the
// program. Besides the stop reasons: "permissions" (a permission was withdrawn),
// "account-change" (another account signed in) and "ended" (the program ended while tracking,
// killed or the computer off; the moment is the run's last capture).
export type LastStopReason = StopReason | 'permissions' | 'account-change' | 'ended';
export interface LastStop {
  reason: LastStopReason;
  stoppedAt: number;
  startedAt: number;
}

// The answer of time_today: minutes and captures of the signed-in account since a moment.
export interface TimeToday {
  minutes: number;
  captures: number;
}

export type CaptureStatus = 'pending' | 'uploading' | 'uploaded' | 'failed';

export interface CaptureSummary {
  id: string;
  userId: string;
  organisationId: string;
  projectId: string;
  taskId: string | null;
  customTaskName: string | null;
  capturedAt: number;
  intervalMinutes: number;
  keyboardCount: number;
  mouseCount: number;
  idleSeconds: number;
  windowTitle: string | null;
  appName: string | null;
  monitorCount: number;
  status: CaptureStatus;
  lastError: string | null;
  thumbnailDataUrl: string | null;
}

// One project and task, or with `allTasks` every task of the signed-in account.
export type RecentCapturesQuery =
  | { projectId: string; taskId: string | null; customTaskName: string | null; since: number; limit: number }
  | { allTasks: true; since: number; limit: number };

export type PermissionKind = 'screen-recording' | 'accessibility' | 'input-monitoring';
export type PermissionState = 'granted' | 'denied' | 'not-determined' | 'unsupported';

export interface PermissionItem {
  kind: PermissionKind;
  state: PermissionState;
  required: boolean;
}

export type CapabilityName = 'screenshots' | 'input-counts' | 'idle-time' | 'active-window' | 'tray';

/** What a Wayland session offers for one capability, and what the user can do about it. */
export interface CapabilityReport {
  capability: CapabilityName;
  status: 'available' | 'needs-permission' | 'impossible';
  route: string | null;
  nextStep: string | null;
}

export interface PermissionsReport {
  platform: 'MACOS' | 'WINDOWS' | 'LINUX';
  displayServer: 'x11' | 'wayland' | null;
  items: PermissionItem[];
  limitations: string[];
  ready: boolean;
  restartRequired: boolean;
  /** Wayland sessions only: the desktop and each capability there. */
  desktop?: string;
  capabilities?: CapabilityReport[];
}

export interface UpdateCheckResult {
  available: boolean;
  currentVersion: string;
  version: string | null;
  notes: string | null;
  publishedAt: string | null;
}

export interface UpdateProgress {
  downloadedBytes: number;
  totalBytes: number | null;
  phase: 'downloading' | 'verifying' | 'installing';
}

export type TrayAction = 'start' | 'stop' | 'change-task' | 'settings' | 'check-updates' | 'sign-out';
export type TokenNeededReason = 'missing' | 'expiring' | 'rejected';

// Event name (without the "quorvel://" prefix) → payload.
export interface BridgeEvents {
  'tracker-state': TrackerSnapshot;
  queue: QueueStatus;
  capture: CaptureSummary;
  network: NetworkStatus;
  'auth-token-needed': { reason: TokenNeededReason };
  'tray-action': { action: TrayAction };
  'second-instance': { args: string[] };
  permissions: PermissionsReport;
  'update-progress': UpdateProgress;
  preferences: DesktopPreferences;
  // The task reminder is due while tracking runs; the core has shown the window.
  'task-reminder': Record<string, never>;
  heartbeat: HeartbeatAnswer;
}

// The answer of auth_refresh: the core refreshes the session's token for the page.
export type AuthRefresh =
  | { outcome: 'refreshed'; accessToken: string; expiresAt: number; mfaEnrolmentRequired?: boolean }
  | { outcome: 'ended'; code: string }
  | { outcome: 'no-session' }
  | { outcome: 'try-again' };

// The organisation's answer to the core's heartbeat. The core has acted on it already (a run
// stopped for an update required, its own configuration reloaded).
export interface HeartbeatAnswer {
  minSupportedVersion: string | null;
  updateRequired: boolean;
  configVersion: string | null;
}

export type BridgeEventName = keyof BridgeEvents;
export const EVENT_PREFIX = 'quorvel://';
