// Made from the core's field lists (src/bridge/records.hpp, src/state/preferences.hpp)
// by `scripts/build front_end_records`; the core's tests fail while it is stale. Do not
// edit it by hand.
import type { TrackerState } from './types';

export interface TrackingTarget {
  projectId: string;
  projectName: string;
  taskId: string | null;
  customTaskName: string | null;
  taskLabel: string;
}

export interface TrackerSnapshot {
  state: TrackerState;
  target: TrackingTarget | null;
  startedAt: number | null;
  nextCaptureAt: number | null;
  lastCaptureAt: number | null;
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

export interface TrackingConsent {
  version: string;
  acceptedAt: string;
}

export interface StartTrackingRequest {
  target: TrackingTarget;
  settings: TrackerSettings;
  consent: TrackingConsent | null;
}

export interface QueueStatus {
  pending: number;
  uploading: number;
  failed: number;
  oldestPendingAt: number | null;
}

export interface NetworkStatus {
  online: boolean;
  lastOnlineAt: number | null;
}

export interface LastSelection {
  userId: string;
  organisationId: string;
  projectId: string;
  projectName: string;
  taskId: string | null;
  customTaskName: string | null;
  taskLabel: string;
}

export interface DesktopPreferences {
  rememberMe: boolean;
  loginAutomatically: boolean;
  startOnLogin: boolean;
  minimizeToTray: boolean;
  hideCaptureNotifications: boolean;
  taskReminderMinutes: 0 | 5 | 10 | 15 | 30 | 60 | null;
  lastEmail: string | null;
  lastSelection: LastSelection | null;
  consents: Record<string, TrackingConsent>;
  permissionsOnboarded: boolean;
}

export const defaultPreferences = (): DesktopPreferences => ({
  rememberMe: true,
  loginAutomatically: true,
  startOnLogin: true,
  minimizeToTray: true,
  hideCaptureNotifications: false,
  taskReminderMinutes: null,
  lastEmail: null,
  lastSelection: null,
  consents: {},
  permissionsOnboarded: false,
});

// The rules a change of each preference keeps: null clears a `nullable` one and leaves
// the others as they are; a value outside `oneOf` does not read at all; `maxChars` (with
// no control characters) and `maxEntries` bound the rest; `message` is the refusal.
export interface PreferenceRule {
  nullable: boolean;
  oneOf?: readonly number[];
  maxChars?: number;
  maxEntries?: number;
  message?: string;
}

export const PREFERENCE_RULES: Record<keyof DesktopPreferences, PreferenceRule> = {
  rememberMe: { nullable: false },
  loginAutomatically: { nullable: false },
  startOnLogin: { nullable: false },
  minimizeToTray: { nullable: false },
  hideCaptureNotifications: { nullable: false },
  taskReminderMinutes: { nullable: true, oneOf: [0, 5, 10, 15, 30, 60], message: 'taskReminderMinutes must be 0, 5, 10, 15, 30 or 60' },
  lastEmail: { nullable: true, maxChars: 320, message: 'lastEmail must be at most 320 characters, without control characters' },
  lastSelection: { nullable: true },
  consents: { nullable: false, maxEntries: 500, message: 'too many consents' },
  permissionsOnboarded: { nullable: false },
};
