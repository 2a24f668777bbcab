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

function setup({
  running = false,
  startRejects = null as unknown,
  permissions = null as PermissionsReport | null,
  queueBroken = false,
  lastStop = null as unknown,
} = {}) {
  const calls: string[] = [];
  const queries: unknown[] = [];
  const listeners = new Map<string, (payload: unknown) => void>();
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
        case 'time_today':
          if (queueBroken) throw { code: 'INTERNAL', message: 'the capture queue could not be opened; restart the app' };
          return { minutes: 25, captures: 3 };
        case 'permissions_get':
          return permissions;
        case 'tracker_last_stop':
          return lastStop;
        case 'tracker_snapshot':
          return idle;
        default:
          return null;
      }
    },
    listen: async (name, listener) => {
      listeners.set(name, listener);
      return () => undefined;
    },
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
  const emit = (name: string, payload: unknown) => listeners.get(`quorvel://${name}`)?.(payload);
  return { tracker, calls, queries, preferences, preferencesService, configuration, refreshed: () => refreshed, emit };
}

describe('tracker start', () => {
  it('stops a running tracker with "task-change" first and keeps the selection', async () => {
    const { tracker, calls, preferences } = setup({ running: true });
    await tracker.start(target);
    expect(calls).toEqual([
      'tracker_stop:task-change',
      'tracker_start',
      'preferences_update',
      'time_today',
      'captures_recent',
      'queue_status',
    ]);
    expect(tracker.today.get()).toEqual({ minutes: 25, captures: 3 });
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

describe('a queue that could not be opened', () => {
  it('is named on the screen', async () => {
    const { tracker } = setup({ queueBroken: true });
    await expect(tracker.loadCaptures()).rejects.toMatchObject({ code: 'INTERNAL' });
    expect(tracker.queueProblem.get()).toBe('the capture queue could not be opened; restart the app');
  });
});

describe('a capture refused for good', () => {
  const capture = {
    id: 'c1',
    userId: 'u1',
    organisationId: 'o1',
    projectId: 'p1',
    taskId: 't1',
    customTaskName: null,
    capturedAt: Date.now(),
    intervalMinutes: 5,
    keyboardCount: 1,
    mouseCount: 1,
    idleSeconds: 0,
    windowTitle: null,
    appName: null,
    monitorCount: 1,
    status: 'failed',
    lastError: 'PROJECT_NOT_FOUND: the project does not exist',
    thumbnailDataUrl: null,
  };
  it.each([
    ['of the running task stops the run with its reason', {}, true, true],
    ['of another task is named but stops nothing', { taskId: 't2' }, true, false],
    ['of another organisation stops nothing', { organisationId: 'o2' }, true, false],
    ['of another user is not this screen\'s', { userId: 'u2' }, false, false],
    ['that was uploaded is no failure', { status: 'uploaded', lastError: null }, false, false],
  ])('%s', async (_case, change, named, stops) => {
    const { tracker, calls, emit } = setup();
    await tracker.init();
    tracker.snapshot.set({ ...idle, state: 'tracking', target, startedAt: 1 } as never);
    calls.length = 0;
    emit('capture', { ...capture, ...change });
    await Promise.resolve();
    expect(tracker.lastFailure.get()).toBe(named ? capture.lastError : null);
    expect(tracker.stoppedBecause.get()).toBe(stops ? capture.lastError : null);
    expect(calls.filter((c) => c !== 'time_today')).toEqual(stops ? ['tracker_stop:captures-refused'] : []);
  });

  it('enters the open "All of today" list of its account, whichever task', async () => {
    const { tracker, queries, emit } = setup();
    await tracker.init();
    await tracker.loadAllOfToday();
    expect(queries).toEqual([expect.objectContaining({ allTasks: true, limit: 500 })]);
    const cases = [
      ['another task', { id: 'a', taskId: 't9', projectId: 'p9', status: 'pending' }, true],
      ['another organisation', { id: 'b', organisationId: 'o2', status: 'pending' }, false],
      ['another user', { id: 'c', userId: 'u2', status: 'pending' }, false],
      ['yesterday', { id: 'd', capturedAt: Date.now() - 2 * 86_400_000, status: 'pending' }, false],
    ] as const;
    for (const [, change] of cases) emit('capture', { ...capture, ...change });
    await Promise.resolve();
    expect(tracker.allOfToday.get()?.map((c) => c.id)).toEqual(cases.filter(([, , entered]) => entered).map(([, c]) => c.id));
  });
});

describe('when and why tracking stopped last time', () => {
  const stop = { reason: 'quit', stoppedAt: 2_000, startedAt: 1_000 };
  it.each([
    ['shown after sign-in', null, stop],
    ['gone once tracking starts', 'start', null],
    ['gone at sign-out', 'reset', null],
  ] as const)('is %s', async (_case, then, shown) => {
    const { tracker, calls } = setup({ lastStop: stop });
    await tracker.refreshSnapshot();
    if (then === 'start') await tracker.start(target);
    if (then === 'reset') tracker.reset();
    expect(tracker.lastStop.get()).toEqual(shown);
    expect(calls.filter((c) => c === 'tracker_last_stop')).toHaveLength(1);
  });
});
