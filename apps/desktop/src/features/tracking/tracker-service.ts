import type { TrackerBridge } from '../../shared/api/tracker-bridge';
import {
  isRunningState,
  type CaptureSummary,
  type NetworkStatus,
  type QueueStatus,
  type StopReason,
  type TrackerSnapshot,
} from '../../shared/api/types';
import { Store } from '../../shared/lib/store';

export type OpenDialog = 'none' | 'start' | 'task';

// Mirrors the core's tracker, network and queue state from its events.
export class TrackerService {
  readonly snapshot = new Store<TrackerSnapshot | null>(null);
  readonly network = new Store<NetworkStatus | null>(null);
  readonly queue = new Store<QueueStatus | null>(null);
  readonly captures = new Store<CaptureSummary[]>([]);
  // Shared with the tracking screen's dialogs and the task reminder.
  readonly dialog = new Store<OpenDialog>('none');
  readonly reminderDue = new Store<boolean>(false);

  constructor(private readonly bridge: TrackerBridge) {}

  get running(): boolean {
    const snapshot = this.snapshot.get();
    return snapshot !== null && isRunningState(snapshot.state);
  }

  async start(): Promise<void> {
    this.bridge.on('tracker-state', (s) => this.snapshot.set(s));
    this.bridge.on('network', (n) => this.network.set(n));
    this.bridge.on('queue', (q) => this.queue.set(q));
    this.bridge.on('capture', (c) => this.mergeCapture(c));
    await Promise.all([
      this.bridge.getTrackerSnapshot().then((s) => this.snapshot.set(s)),
      this.bridge.getNetworkStatus().then((n) => this.network.set(n)),
      this.bridge.getQueueStatus().then((q) => this.queue.set(q)),
    ]);
  }

  async stop(reason: StopReason): Promise<void> {
    this.snapshot.set(await this.bridge.stopTracking(reason));
  }

  private mergeCapture(capture: CaptureSummary): void {
    const list = this.captures.get().filter((c) => c.id !== capture.id);
    this.captures.set([capture, ...list].sort((a, b) => b.capturedAt - a.capturedAt));
  }

  forget(): void {
    this.captures.set([]);
    this.dialog.set('none');
    this.reminderDue.set(false);
  }
}
