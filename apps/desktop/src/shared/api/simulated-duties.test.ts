import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SimulatedDuties, type DutyHost } from './simulated-duties';
import type { BridgeEventName, CoreAuth, TrackerSnapshot } from './types';

const MIN = 60_000;

beforeEach(() => vi.useFakeTimers({ now: 1_700_000_000_000 }));
afterEach(() => vi.useRealTimers());

// A host with an organisation that asks every 15 minutes and answers heartbeats with `beat`.
function world(beat: { minSupportedVersion: string; updateRequired: boolean; configVersion: number }) {
  const auth: CoreAuth = {
    accessToken: 'a',
    expiresAt: Date.now() + 60 * MIN,
    apiBaseUrl: 'http://127.0.0.1:1/api/v1/',
    userId: 'u1',
    organisationId: 'o1',
    deviceId: 'd1',
  };
  const state = {
    auth: null as CoreAuth | null,
    snapshot: { state: 'stopped', target: null, startedAt: null, nextCaptureAt: null, lastCaptureAt: null } as TrackerSnapshot,
    available: false,
  };
  const events: [BridgeEventName, unknown][] = [];
  const requests: string[] = [];
  const host: DutyHost = {
    auth: () => state.auth,
    snapshot: () => state.snapshot,
    running: () => state.snapshot.state === 'tracking',
    reminderPreference: () => null,
    describe: () => ({ appVersion: '2.0.4', platform: 'LINUX', osVersion: 'Debian' }),
    stopForUpdate: () => {
      state.snapshot = { ...state.snapshot, state: 'update-required', startedAt: null };
    },
    updateAvailable: () => state.available,
    install: async () => events.push(['update-progress', 'install']),
    emit: (name, payload) => events.push([name, payload]),
  };
  const duties = new SimulatedDuties(host, async (url, init) => {
    requests.push(`${init.method} ${new URL(url).pathname}`);
    const data = url.endsWith('/desktop/heartbeat') ? beat : { taskReminderMinutes: 15, configVersion: 1 };
    return new Response(JSON.stringify({ data }), { status: 200 });
  });
  const signIn = () => {
    state.auth = auth;
    duties.changed();
  };
  const track = (state_: TrackerSnapshot['state']) => {
    state.snapshot = { ...state.snapshot, state: state_, startedAt: state_ === 'tracking' ? Date.now() : null };
    duties.changed();
  };
  return { duties, state, events, requests, signIn, track };
}

const named = (events: [BridgeEventName, unknown][], name: BridgeEventName) => events.filter(([n]) => n === name);

describe('the simulated core duties', () => {
  it('beat at sign-in and every five minutes, and stop a run the organisation no longer allows', async () => {
    const w = world({ minSupportedVersion: '2.0.0', updateRequired: true, configVersion: 1 });
    w.signIn();
    await vi.advanceTimersByTimeAsync(0);
    expect(w.requests).toEqual(['GET /api/v1/organisations/o1/desktop/config', 'POST /api/v1/organisations/o1/desktop/heartbeat']);
    expect(named(w.events, 'heartbeat')).toEqual([
      ['heartbeat', { minSupportedVersion: '2.0.0', updateRequired: true, configVersion: '1' }],
    ]);
    w.track('tracking');
    await vi.advanceTimersByTimeAsync(5 * MIN);
    expect(w.state.snapshot.state).toBe('update-required');
    w.duties.dispose();
  });

  it('remind one interval after the start and after the answer, only while tracking', async () => {
    const w = world({ minSupportedVersion: '2.0.0', updateRequired: false, configVersion: 1 });
    w.signIn();
    await vi.advanceTimersByTimeAsync(0);
    w.track('tracking');
    await vi.advanceTimersByTimeAsync(15 * MIN - 1);
    expect(named(w.events, 'task-reminder')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(named(w.events, 'task-reminder')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(10 * MIN);
    w.duties.answered();
    await vi.advanceTimersByTimeAsync(14 * MIN);
    expect(named(w.events, 'task-reminder')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(MIN);
    expect(named(w.events, 'task-reminder')).toHaveLength(2);
    w.track('stopped');
    await vi.advanceTimersByTimeAsync(60 * MIN);
    expect(named(w.events, 'task-reminder')).toHaveLength(2);
    w.duties.dispose();
  });

  it('install an update found while tracking once tracking stops', async () => {
    const w = world({ minSupportedVersion: '2.0.0', updateRequired: false, configVersion: 1 });
    w.state.available = true;
    w.signIn();
    w.track('tracking');
    await vi.advanceTimersByTimeAsync(MIN);
    expect(named(w.events, 'update-progress')).toHaveLength(0);
    w.track('stopped');
    await vi.advanceTimersByTimeAsync(0);
    expect(named(w.events, 'update-progress')).toHaveLength(1);
    w.duties.dispose();
  });
});
