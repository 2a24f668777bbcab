import type { TrackerBridge } from '../../shared/api/tracker-bridge';
import type { TrackerService } from './tracker-service';

// The core keeps the reminder's timer, page or not: it re-arms when tracking starts or stops,
// the target or the interval changes, and when the page says the reminder was answered.
// When it is due while tracking runs, the core shows the window and tells the page, which
// asks for the task.
export class TaskReminder {
  constructor(
    private readonly tracker: Pick<TrackerService, 'running' | 'dialog' | 'reminderDue'>,
    private readonly bridge: Pick<TrackerBridge, 'on' | 'answerReminder'>,
  ) {}

  listen(): () => void {
    return this.bridge.on('task-reminder', () => this.due());
  }

  due(): void {
    if (!this.tracker.running) return;
    this.tracker.reminderDue.set(true);
    this.tracker.dialog.set('task');
  }

  answer(): void {
    this.tracker.reminderDue.set(false);
    this.bridge.answerReminder().catch(() => undefined);
  }

  reset(): void {
    this.tracker.reminderDue.set(false);
  }
}
