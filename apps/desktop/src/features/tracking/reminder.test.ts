import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TrackerBridge } from '../../shared/api/tracker-bridge';
import type { TrackerSnapshot } from '../../shared/api/types';
import { Store } from '../../shared/lib/store';
import { TaskReminder } from './reminder';
import type { OpenDialog } from './tracker-service';

const MIN = 60_000;

const snapshot = (state: TrackerSnapshot['state'], startedAt: number | null = null): TrackerSnapshot => ({
  state,
  target: null,
  startedAt,
  nextCaptureAt: null,
  lastCaptureAt: null,
});

beforeEach(() => vi.useFakeTimers({ now: 1_700_000_000_000 }));
afterEach(() => vi.useRealTimers());

describe('task reminder', () => {
  it('opens the task dialog after the interval and again after it is answered', async () => {
    const calls: string[] = [];
    const bridge = new TrackerBridge({
      kind: 'simulated',
      invoke: async (cmd) => {
        calls.push(cmd);
        return null;
      },
      listen: async () => () => undefined,
    });
    const tracker = {
      snapshot: new Store<TrackerSnapshot>(snapshot('stopped')),
      dialog: new Store<OpenDialog>('none'),
      reminderDue: new Store(false),
      get running() {
        return ['tracking', 'offline'].includes(this.snapshot.get().state);
      },
    };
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
