import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TrackerBridge } from '../../shared/api/tracker-bridge';
import type { TrackerSnapshot } from '../../shared/api/types';
import { AutoUpdate } from '../updates/auto-update';
import { TaskReminder } from './reminder';
import { TrackerService } from './tracker-service';

const MIN = 60_000;

function fakeBridge(updateAvailable: boolean) {
  const calls: string[] = [];
  const bridge = new TrackerBridge({
    kind: 'simulated',
    invoke: async (cmd) => {
      calls.push(cmd);
      if (cmd === 'update_check') {
        return { available: updateAvailable, currentVersion: '2.0.4', version: '2.1.0', notes: null, publishedAt: null };
      }
      return null;
    },
    listen: async () => () => undefined,
  });
  return { bridge, calls };
}

const snapshot = (state: TrackerSnapshot['state'], startedAt: number | null = null): TrackerSnapshot => ({
  state,
  target: null,
  startedAt,
  nextCaptureAt: null,
  lastCaptureAt: null,
});

beforeEach(() => vi.useFakeTimers({ now: 1_700_000_000_000 }));
afterEach(() => vi.useRealTimers());

describe('automatic update', () => {
  it('checks after a minute, waits while tracking runs, installs once tracking stops', async () => {
    const { bridge, calls } = fakeBridge(true);
    const tracker = new TrackerService(bridge);
    tracker.snapshot.set(snapshot('tracking', Date.now()));
    const updates = new AutoUpdate(bridge, () => tracker.running);
    updates.start();
    await vi.advanceTimersByTimeAsync(60_000 - 1);
    expect(calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toEqual(['update_check']);
    tracker.snapshot.set(snapshot('stopped'));
    await updates.installIfIdle();
    expect(calls).toEqual(['update_check', 'update_install']);
    await vi.advanceTimersByTimeAsync(4 * 60 * MIN);
    expect(calls).toEqual(['update_check', 'update_install', 'update_check', 'update_install']);
    updates.stop();
  });
});

describe('task reminder', () => {
  it('opens the task dialog after the interval and again after it is answered', async () => {
    const { bridge, calls } = fakeBridge(false);
    const tracker = new TrackerService(bridge);
    const reminder = new TaskReminder(tracker, bridge, () => 15);
    reminder.watch();
    tracker.snapshot.set(snapshot('tracking', Date.now()));
    await vi.advanceTimersByTimeAsync(15 * MIN - 1);
    expect(tracker.dialog.get()).toBe('none');
    await vi.advanceTimersByTimeAsync(1);
    expect([tracker.dialog.get(), tracker.reminderDue.get()]).toEqual(['task', true]);
    expect(calls).toContain('window_show');
    tracker.dialog.set('none');
    reminder.answer();
    expect(tracker.reminderDue.get()).toBe(false);
    await vi.advanceTimersByTimeAsync(15 * MIN);
    expect(tracker.dialog.get()).toBe('task');
    // Stopping disarms it.
    tracker.dialog.set('none');
    tracker.snapshot.set(snapshot('stopped'));
    await vi.advanceTimersByTimeAsync(60 * MIN);
    expect(tracker.dialog.get()).toBe('none');
  });
});
