import type { TrackerBridge } from '../../shared/api/tracker-bridge';
import { HOUR, SECOND, systemClock, type Clock } from '../../shared/lib/time';

export const FIRST_CHECK_AFTER = 60 * SECOND;
export const CHECK_EVERY = 4 * HOUR;

// Decides when the core checks for and installs updates: never while tracking runs.
export class AutoUpdate {
  private first: unknown = null;
  private every: unknown = null;
  private pending = false;
  private installing = false;

  constructor(
    private readonly bridge: TrackerBridge,
    private readonly trackingRuns: () => boolean,
    private readonly clock: Clock = systemClock,
  ) {}

  start(): void {
    this.stop();
    this.first = this.clock.setTimeout(() => {
      this.first = null;
      void this.check();
      this.every = this.clock.setInterval(() => void this.check(), CHECK_EVERY);
    }, FIRST_CHECK_AFTER);
  }

  stop(): void {
    if (this.first !== null) this.clock.clearTimeout(this.first);
    if (this.every !== null) this.clock.clearInterval(this.every);
    this.first = null;
    this.every = null;
    this.pending = false;
  }

  async check(): Promise<void> {
    if (this.installing) return;
    try {
      const result = await this.bridge.checkForUpdate();
      this.pending = result.available;
    } catch {
      // tried again at the next turn
    }
    await this.installIfIdle();
  }

  // Also runs whenever tracking stops.
  async installIfIdle(): Promise<void> {
    if (!this.pending || this.installing || this.trackingRuns()) return;
    this.installing = true;
    this.pending = false;
    try {
      await this.bridge.installUpdate();
    } catch {
      // the next check tries again
    } finally {
      this.installing = false;
    }
  }
}
