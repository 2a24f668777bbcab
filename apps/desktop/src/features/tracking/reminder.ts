import type { TrackerBridge } from '../../shared/api/tracker-bridge';
import { MINUTE, systemClock, type Clock } from '../../shared/lib/time';
import type { TrackerService } from './tracker-service';

// Asks the user every so often whether the task is still right.
export class TaskReminder {
  private timer: unknown = null;
  private armedFor = '';

  constructor(
    private readonly tracker: Pick<TrackerService, 'running' | 'snapshot' | 'dialog' | 'reminderDue'>,
    private readonly bridge: TrackerBridge,
    // The preference, else the organisation's value, else 60; 0 is off.
    private readonly intervalMinutes: () => number,
    private readonly clock: Clock = systemClock,
  ) {}

  // Re-arms when tracking starts or stops, the target changes or the interval changes.
  watch(): () => void {
    return this.tracker.snapshot.subscribe(() => this.rearmIfChanged());
  }

  rearmIfChanged(): void {
    const s = this.tracker.snapshot.get();
    const signature = JSON.stringify([this.tracker.running, s?.startedAt ?? null, s?.target ?? null, this.intervalMinutes()]);
    if (signature === this.armedFor) return;
    this.rearm();
  }

  rearm(): void {
    const s = this.tracker.snapshot.get();
    this.armedFor = JSON.stringify([this.tracker.running, s?.startedAt ?? null, s?.target ?? null, this.intervalMinutes()]);
    this.clear();
    const minutes = this.intervalMinutes();
    if (!this.tracker.running || minutes <= 0) return;
    this.timer = this.clock.setTimeout(() => {
      this.timer = null;
      if (!this.tracker.running) return;
      this.tracker.reminderDue.set(true);
      this.tracker.dialog.set('task');
      this.bridge.showWindow().catch(() => undefined);
    }, minutes * MINUTE);
  }

  answer(): void {
    this.tracker.reminderDue.set(false);
    this.rearm();
  }

  clear(): void {
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = null;
  }

  reset(): void {
    this.clear();
    this.armedFor = '';
    this.tracker.reminderDue.set(false);
  }
}
