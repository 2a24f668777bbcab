import { describe, expect, it } from 'vitest';
import { TrackerBridge } from '../../shared/api/tracker-bridge';
import type { TrackerSnapshot } from '../../shared/api/types';
import { Store } from '../../shared/lib/store';
import { TaskReminder } from './reminder';
import type { OpenDialog } from './tracker-service';

const snapshot = (state: TrackerSnapshot['state']): TrackerSnapshot => ({
  state,
  target: null,
  startedAt: 1,
  nextCaptureAt: null,
  lastCaptureAt: null,
});

describe('task reminder', () => {
  it('asks for the task when the core says it is due, and tells the core the answer', async () => {
    const calls: string[] = [];
    const listeners = new Map<string, (payload: unknown) => void>();
    const bridge = new TrackerBridge({
      kind: 'simulated',
      invoke: async (cmd) => {
        calls.push(cmd);
        return null;
      },
      listen: async (name, listener) => {
        listeners.set(name, listener);
        return () => undefined;
      },
    });
    const tracker = {
      snapshot: new Store<TrackerSnapshot>(snapshot('stopped')),
      dialog: new Store<OpenDialog>('none'),
      reminderDue: new Store(false),
      get running() {
        return ['tracking', 'offline'].includes(this.snapshot.get().state);
      },
    };
    const reminder = new TaskReminder(tracker, bridge);
    reminder.listen();
    await Promise.resolve();
    const due = listeners.get('quorvel://task-reminder')!;

    // a reminder that arrives after tracking stopped asks nothing
    due({});
    expect([tracker.dialog.get(), tracker.reminderDue.get()]).toEqual(['none', false]);

    tracker.snapshot.set(snapshot('offline'));
    due({});
    expect([tracker.dialog.get(), tracker.reminderDue.get()]).toEqual(['task', true]);
    reminder.answer();
    expect(tracker.reminderDue.get()).toBe(false);
    await Promise.resolve();
    expect(calls).toEqual(['reminder_answer']);
  });
});
