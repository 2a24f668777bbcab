import { describe, expect, it } from 'vitest';
import { PreferencesService } from '../../shared/api/preferences';
import { TrackerBridge } from '../../shared/api/tracker-bridge';
import { defaultPreferences, type PermissionsReport, type TrackingTarget } from '../../shared/api/types';
import { WebApiClient } from '../../shared/api/web-api-client';
import { ConfigurationService } from './configuration';
import { StartBlockedError, TrackerService } from './tracker-service';

const config = {
  captureIntervalMinMinutes: 1,
  captureIntervalMaxMinutes: 2,
  minActivityThreshold: 0,
  captureAllMonitors: true,
  blurScreenshots: false,
  minSupportedVersion: '2.0.0',
  configVersion: '3',
  taskReminderMinutes: 15,
  selfDeleteWindowDays: 7,
};

const target: TrackingTarget = { projectId: 'p1', projectName: 'P', taskId: 't1', customTaskName: null, taskLabel: 'T' };
const idle = { state: 'stopped', target: null, startedAt: null, nextCaptureAt: null, lastCaptureAt: null };

function setup({ running = false, startRejects = null as unknown, permissions = null as PermissionsReport | null } = {}) {
  const calls: string[] = [];
  const queries: unknown[] = [];
  const preferences = defaultPreferences();
  const bridge = new TrackerBridge({
    kind: 'simulated',
    invoke: async (cmd, args) => {
      calls.push(cmd === 'tracker_stop' ? `tracker_stop:${args.reason}` : cmd);
      switch (cmd) {
        case 'tracker_start':
          if (startRejects) throw startRejects;
          return { ...idle, state: 'tracking', target, startedAt: 1 };
        case 'tracker_stop':
          return idle;
        case 'preferences_update':
          Object.assign(preferences, (args as { patch: object }).patch);
          return preferences;
        case 'captures_recent':
          queries.push((args as { query: unknown }).query);
          return [];
        case 'queue_status':
          return { pending: 0, uploading: 0, failed: 0, oldestPendingAt: null };
        case 'permissions_get':
          return permissions;
        default:
          return null;
      }
    },
    listen: async () => () => undefined,
  });
  const configuration = new ConfigurationService(new WebApiClient('http://127.0.0.1:1/api/v1'), bridge, () => '2.0.4');
  configuration.config.set(config);
  configuration.minSupportedVersion.set('2.0.0');
  let refreshed = 0;
  const preferencesService = new PreferencesService(bridge);
  const tracker = new TrackerService({
    bridge,
    preferences: preferencesService,
    configuration,
    identity: () => ({ userId: 'u1', organisationId: 'o1' }),
    consentGiven: () => true,
    consentRecord: () => ({ version: 'v1', acceptedAt: '2026-01-01T00:00:00.000Z' }),
    permissions: () => permissions,
    refreshPermissions: async () => {
      refreshed++;
    },
  });
  if (running) tracker.snapshot.set({ ...idle, state: 'tracking', target, startedAt: 1 } as never);
  return { tracker, calls, queries, preferences, preferencesService, configuration, refreshed: () => refreshed };
}

describe('tracker start', () => {
  it('stops a running tracker with "task-change" first and keeps the selection', async () => {
    const { tracker, calls, preferences } = setup({ running: true });
    await tracker.start(target);
    expect(calls).toEqual(['tracker_stop:task-change', 'tracker_start', 'preferences_update', 'captures_recent', 'queue_status']);
    expect(preferences.lastSelection).toEqual({ ...target, userId: 'u1', organisationId: 'o1' });
  });

  it('refuses before calling the core while permissions are missing', async () => {
    const report: PermissionsReport = { platform: 'MACOS', displayServer: null, items: [], limitations: [], ready: false, restartRequired: false };
    const { tracker, calls } = setup({ permissions: report });
    await expect(tracker.start(target)).rejects.toMatchObject({ reason: 'PERMISSIONS_REQUIRED' });
    expect(calls).toEqual([]);
  });

  it.each([
    ['CONSENT_REQUIRED', 'CONSENT_REQUIRED'],
    ['PERMISSION_DENIED', 'PERMISSIONS_REQUIRED'],
    ['UPDATE_REQUIRED', 'UPDATE_REQUIRED'],
  ])('turns the core refusal %s into the block %s', async (code, reason) => {
    const { tracker, preferences, refreshed } = setup({ startRejects: { code, message: 'no' } });
    const error = await tracker.start(target).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(StartBlockedError);
    expect((error as StartBlockedError).reason).toBe(reason);
    expect(refreshed()).toBe(code === 'PERMISSION_DENIED' ? 1 : 0);
    expect(preferences.lastSelection).toBeNull();
  });

  it('passes other core errors through', async () => {
    const { tracker } = setup({ startRejects: { code: 'INVALID_ARGUMENT', message: 'bad target' } });
    await expect(tracker.start(target)).rejects.toMatchObject({ name: 'BridgeError', code: 'INVALID_ARGUMENT' });
  });

  it('blocks when the loaded minimum is above this version', async () => {
    const { tracker, configuration, calls } = setup();
    configuration.minSupportedVersion.set('2.1.0');
    await expect(tracker.start(target)).rejects.toMatchObject({ reason: 'UPDATE_REQUIRED' });
    expect(calls).toEqual([]);
  });
});

describe("today's captures", () => {
  it.each([
    ['the same user and organisation', 'u1', 'o1', true],
    ['another user', 'u2', 'o1', false],
    ['another organisation', 'u1', 'o2', false],
  ])('are those of the last selection while stopped (%s)', async (_case, userId, organisationId, listed) => {
    const { tracker, calls, queries, preferencesService } = setup();
    await preferencesService.update({ lastSelection: { ...target, userId, organisationId } });
    await tracker.loadCaptures();
    if (listed) {
      expect(queries).toEqual([
        expect.objectContaining({ projectId: 'p1', taskId: 't1', customTaskName: null, limit: 10 }),
      ]);
    } else {
      expect(calls).not.toContain('captures_recent');
      expect(tracker.captures.get()).toEqual([]);
    }
  });
});
