// Shapes of what the core's commands answer and its events carry.
import type { DesktopPreferences, TrackingConsent } from './preference-fields';

export interface AppInfo {
  version: string;
  osVersion: string;
  hostname: string;
  installId: string;
  arch: string;
  channel: string;
  apiOriginOverride: string | null;
}

// The preferences' records are made from the core's field lists (preference-fields.ts).
export type { DesktopPreferences, LastSelection, TrackingConsent } from './preference-fields';
export { defaultPreferences } from './preference-fields';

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

export interface TrackingTarget {
  projectId: string;
  projectName: string;
  taskId: string | null;
  customTaskName: string | null;
  taskLabel: string;
}

export interface TrackerSettings {
  captureIntervalMinMinutes: number;
  captureIntervalMaxMinutes: number;
  minActivityThreshold: number;
  captureAllMonitors: boolean;
  blurScreenshots: boolean;
  minSupportedVersion: string;
  configVersion: string;
}

export interface StartTrackingRequest {
  target: TrackingTarget;
  settings: TrackerSettings;
  consent: TrackingConsent | null;
}

export type StopReason = 'user' | 'task-change' | 'sign-out' | 'update-required' | 'quit';

export interface TrackerSnapshot {
  state: TrackerState;
  target: TrackingTarget | null;
  startedAt: number | null;
  nextCaptureAt: number | null;
  lastCaptureAt: number | null;
}

export interface QueueStatus {
  pending: number;
  uploading: number;
  failed: number;
  oldestPendingAt: number | null;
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

export interface RecentCapturesQuery {
  projectId: string;
  taskId: string | null;
  customTaskName: string | null;
  since: number;
  limit: number;
}

export interface NetworkStatus {
  online: boolean;
  lastOnlineAt: number | null;
}

export type PermissionKind = 'screen-recording' | 'accessibility' | 'input-monitoring';
export type PermissionState = 'granted' | 'denied' | 'not-determined' | 'unsupported';

export interface PermissionItem {
  kind: PermissionKind;
  state: PermissionState;
  required: boolean;
}

export interface PermissionsReport {
  platform: 'MACOS' | 'WINDOWS' | 'LINUX';
  displayServer: 'x11' | 'wayland' | null;
  items: PermissionItem[];
  limitations: string[];
  ready: boolean;
  restartRequired: boolean;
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
}

export type BridgeEventName = keyof BridgeEvents;
export const EVENT_PREFIX = 'quorvel://';
