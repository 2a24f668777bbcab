import { BridgeError } from '../../shared/api/errors';
import type { PreferencesService } from '../../shared/api/preferences';
import type { TrackerBridge } from '../../shared/api/tracker-bridge';
import {
  isRunningState,
  type CaptureSummary,
  type LastStop,
  type NetworkStatus,
  type PermissionsReport,
  type QueueStatus,
  type TimeToday,
  type StopReason,
  type TrackerSnapshot,
  type TrackingConsent,
  type TrackingTarget,
} from '../../shared/api/types';
import { Store } from '../../shared/lib/store';
import { DAY, systemClock, type Clock } from '../../shared/lib/time';
import { ALL_OF_TODAY_LIMIT, matchesTarget, mergeCapture, startOfToday, TODAYS_CAPTURES_LIMIT } from './captures';
import { settingsOf, type ConfigurationService } from './configuration';
import type { Project } from './projects';

export type OpenDialog = 'none' | 'start' | 'task';

export type StartBlockReason = 'NOT_SIGNED_IN' | 'CONSENT_REQUIRED' | 'UPDATE_REQUIRED' | 'PERMISSIONS_REQUIRED';

export const START_BLOCK_TEXTS: Record<StartBlockReason, string> = {
  NOT_SIGNED_IN: 'Sign in to start tracking.',
  CONSENT_REQUIRED: 'Agree to what Quorvel records before you start.',
  UPDATE_REQUIRED: 'This version of Quorvel is no longer supported. Update it to start tracking.',
  PERMISSIONS_REQUIRED: 'Quorvel needs your system permissions before it can track.',
};

export class StartBlockedError extends Error {
  override readonly name = 'StartBlockedError';
  constructor(readonly reason: StartBlockReason) {
    super(START_BLOCK_TEXTS[reason]);
  }
}

export interface StartBlockInput {
  signedIn: boolean;
  consentGiven: boolean;
  updateRequired: boolean;
  permissions: PermissionsReport | null;
}

// Why tracking cannot start now, first match wins; null when it can.
export function computeStartBlock(input: StartBlockInput): StartBlockReason | null {
  if (!input.signedIn) return 'NOT_SIGNED_IN';
  if (!input.consentGiven) return 'CONSENT_REQUIRED';
  if (input.updateRequired) return 'UPDATE_REQUIRED';
  if (input.permissions && !input.permissions.ready) return 'PERMISSIONS_REQUIRED';
  return null;
}

export const STALE_QUEUE_AFTER = 7 * DAY;

export interface Identity {
  userId: string;
  organisationId: string;
}

export interface TrackerDeps {
  bridge: TrackerBridge;
  preferences: PreferencesService;
  configuration: ConfigurationService;
  // The signed-in user and organisation, or null.
  identity: () => Identity | null;
  consentGiven: () => boolean;
  consentRecord: () => TrackingConsent | null;
  permissions: () => PermissionsReport | null;
  refreshPermissions: () => Promise<unknown>;
  clock?: Clock;
}

// What the task prompt opens with: the project, and the task to pre-select.
export interface PromptContext {
  project: Project | null;
  taskId: string | null;
}

// Mirrors the core's tracker, network and queue state from its events and starts
// and stops tracking for the tracking screen, the tray and the reminder.
export class TrackerService {
  readonly snapshot = new Store<TrackerSnapshot>({
    state: 'stopped',
    target: null,
    startedAt: null,
    nextCaptureAt: null,
    lastCaptureAt: null,
  });
  readonly network = new Store<NetworkStatus>({ online: true, lastOnlineAt: null });
  readonly queue = new Store<QueueStatus>({ pending: 0, uploading: 0, failed: 0, oldestPendingAt: null });
  readonly captures = new Store<CaptureSummary[]>([]);
  // Shared with the tray and the task reminder, which open the dialogs too.
  readonly dialog = new Store<OpenDialog>('none');
  readonly prompt = new Store<PromptContext>({ project: null, taskId: null });
  readonly reminderDue = new Store<boolean>(false);
  // The server's reason for the newest capture it refused for good, when one is known.
  readonly lastFailure = new Store<string | null>(null);
  // Today's tracked time of the signed-in account, as the organisation will count it.
  readonly today = new Store<TimeToday>({ minutes: 0, captures: 0 });
  // Why the local queue cannot be read, when it cannot.
  readonly queueProblem = new Store<string | null>(null);
  // Why tracking was stopped by the screen itself: the run's captures were refused for good.
  readonly stoppedBecause = new Store<string | null>(null);
  // When and why tracking stopped before this start of the program, told once after sign-in.
  readonly lastStop = new Store<LastStop | null>(null);
  // Every task's captures of today ("All of today"), newest first, while that list is open.
  readonly allOfToday = new Store<CaptureSummary[] | null>(null);
  private readonly clock: Clock;
  private capturesGeneration = 0;

  constructor(private readonly deps: TrackerDeps) {
    this.clock = deps.clock ?? systemClock;
  }

  get running(): boolean {
    return isRunningState(this.snapshot.get().state);
  }

  get permissions(): PermissionsReport | null {
    return this.deps.permissions();
  }

  startBlock(): StartBlockReason | null {
    return computeStartBlock({
      signedIn: this.deps.identity() !== null,
      consentGiven: this.deps.consentGiven(),
      updateRequired: this.deps.configuration.updateRequired,
      permissions: this.deps.permissions(),
    });
  }

  queueStale(): boolean {
    const oldest = this.queue.get().oldestPendingAt;
    return oldest !== null && this.clock.now() - oldest > STALE_QUEUE_AFTER;
  }

  // Subscribes to the core's events, then reads the current values.
  async init(): Promise<void> {
    const { bridge } = this.deps;
    bridge.on('tracker-state', (s) => this.snapshot.set(s));
    bridge.on('network', (n) => this.network.set(n));
    bridge.on('queue', (q) => this.queue.set(q));
    bridge.on('capture', (c) => this.onCapture(c));
    await Promise.all([
      bridge.getTrackerSnapshot().then((s) => this.snapshot.set(s)),
      bridge.getNetworkStatus().then((n) => this.network.set(n)),
      bridge.getQueueStatus().then((q) => this.queue.set(q)),
      this.refreshPermissions(),
    ]);
  }

  refreshPermissions(): Promise<unknown> {
    return this.deps.refreshPermissions();
  }

  async start(target: TrackingTarget): Promise<void> {
    const block = this.startBlock();
    if (block) throw new StartBlockedError(block);
    const { bridge, configuration } = this.deps;
    this.stoppedBecause.set(null);
    this.lastStop.set(null);
    const config = await configuration.ensure();
    if (configuration.updateRequired) throw new StartBlockedError('UPDATE_REQUIRED');
    if (this.running) await this.stop('task-change');
    try {
      this.snapshot.set(
        await bridge.startTracking({ target, settings: settingsOf(config), consent: this.deps.consentRecord() }),
      );
    } catch (error) {
      if (error instanceof BridgeError) {
        switch (error.code) {
          case 'CONSENT_REQUIRED':
            throw new StartBlockedError('CONSENT_REQUIRED');
          case 'PERMISSION_DENIED':
            await this.refreshPermissions().catch(() => undefined);
            throw new StartBlockedError('PERMISSIONS_REQUIRED');
          case 'UPDATE_REQUIRED':
            configuration.minSupportedVersion.set(config.minSupportedVersion);
            throw new StartBlockedError('UPDATE_REQUIRED');
        }
      }
      throw error;
    }
    const who = this.deps.identity();
    if (who) {
      await this.deps.preferences.update({ lastSelection: { ...target, ...who } }).catch(() => undefined);
    }
    await this.loadCaptures().catch(() => undefined);
  }

  async stop(reason: StopReason = 'user'): Promise<void> {
    this.snapshot.set(await this.deps.bridge.stopTracking(reason));
  }

  // The target tracking last ran (or runs) on, else the user's last selection.
  lastTarget(): TrackingTarget | null {
    const current = this.snapshot.get().target;
    if (current) return current;
    const who = this.deps.identity();
    const selection = this.deps.preferences.current.lastSelection;
    if (!who || !selection || selection.userId !== who.userId || selection.organisationId !== who.organisationId) {
      return null;
    }
    const { userId: _user, organisationId: _organisation, ...target } = selection;
    return target;
  }

  async loadCaptures(): Promise<void> {
    const generation = ++this.capturesGeneration;
    // the target the screen shows: after a restart that is the last selection, whose
    // captures of today are listed although tracking has not started again
    const target = this.lastTarget();
    if (!this.deps.identity()) {
      this.captures.set([]);
      this.today.set({ minutes: 0, captures: 0 });
      return;
    }
    try {
      await this.loadToday();
      this.queueProblem.set(null);
    } catch (error) {
      // the queue could not be opened at start-up: nothing can be kept until a restart
      if (error instanceof BridgeError && error.code === 'INTERNAL') this.queueProblem.set(error.message);
      throw error;
    }
    if (!target) {
      this.captures.set([]);
      return;
    }
    const { bridge } = this.deps;
    const list = await bridge.listRecentCaptures({
      projectId: target.projectId,
      taskId: target.taskId,
      customTaskName: target.customTaskName,
      since: startOfToday(this.clock.now()),
      limit: TODAYS_CAPTURES_LIMIT,
    });
    // A newer load (after another start) wins.
    if (generation === this.capturesGeneration) {
      this.captures.set(list);
      const failed = list.find((c) => c.status === 'failed' && c.lastError);
      if (failed && this.lastFailure.get() === null) this.lastFailure.set(failed.lastError);
    }
    this.queue.set(await bridge.getQueueStatus());
  }

  // Every task's captures of today, for the "All of today" list.
  async loadAllOfToday(): Promise<void> {
    if (!this.deps.identity()) {
      this.allOfToday.set(null);
      return;
    }
    this.allOfToday.set(
      await this.deps.bridge.listRecentCaptures({
        allTasks: true,
        since: startOfToday(this.clock.now()),
        limit: ALL_OF_TODAY_LIMIT,
      }),
    );
  }

  async loadToday(): Promise<void> {
    if (!this.deps.identity()) return;
    this.today.set(await this.deps.bridge.getTimeToday(startOfToday(this.clock.now())));
  }

  imageOf(id: string): Promise<string> {
    return this.deps.bridge.getCaptureImage(id);
  }

  private onCapture(capture: CaptureSummary): void {
    const who = this.deps.identity();
    const target = this.snapshot.get().target;
    this.captures.update((list) =>
      mergeCapture(list, capture, {
        target,
        userId: who?.userId ?? null,
        organisationId: who?.organisationId ?? null,
        now: this.clock.now(),
      }),
    );
    // a new capture adds its interval, a refused one takes it away again
    if (who && capture.userId === who.userId && (capture.status === 'pending' || capture.status === 'failed')) {
      void this.loadToday().catch(() => undefined);
    }
    // the open "All of today" list takes every capture of this account of today
    this.allOfToday.update((list) =>
      list === null || !who || capture.userId !== who.userId || capture.organisationId !== who.organisationId
        ? list
        : [capture, ...list.filter((c) => c.id !== capture.id)]
            .filter((c) => c.capturedAt >= startOfToday(this.clock.now()))
            .sort((a, b) => b.capturedAt - a.capturedAt)
            .slice(0, ALL_OF_TODAY_LIMIT),
    );
    if (capture.status !== 'failed' || !who || capture.userId !== who.userId) return;
    const reason = capture.lastError ?? 'no reason given';
    this.lastFailure.set(reason);
    // A capture of this run refused for good means the next ones will be too (the project or
    // the task is gone, the user was removed): stop rather than record what cannot be delivered.
    if (this.running && target && capture.organisationId === who.organisationId && matchesTarget(capture, target)) {
      this.stoppedBecause.set(reason);
      void this.stop('captures-refused').catch(() => undefined);
    }
  }

  openStart(project: Project | null = null): void {
    this.prompt.set({ project, taskId: null });
    this.dialog.set('start');
  }

  openPrompt(project: Project | null, taskId: string | null): void {
    this.prompt.set({ project, taskId });
    this.dialog.set('task');
  }

  closeDialog(): void {
    this.dialog.set('none');
    this.reminderDue.set(false);
    this.prompt.set({ project: null, taskId: null });
  }

  // Reads the core's snapshot again: after a sign-in it shows only what belongs to this account.
  // It also takes, once, when and why this account's tracking stopped before this start.
  async refreshSnapshot(): Promise<void> {
    this.snapshot.set(await this.deps.bridge.getTrackerSnapshot());
    this.lastStop.set(await this.deps.bridge.takeLastStop().catch(() => null));
  }

  // After a sign-out nothing of that account stays: its target, its captures, its queue.
  reset(): void {
    this.capturesGeneration++;
    this.captures.set([]);
    this.snapshot.update((s) => (isRunningState(s.state) ? s : { ...s, target: null, lastCaptureAt: null }));
    this.queue.set({ pending: 0, uploading: 0, failed: 0, oldestPendingAt: null });
    this.lastFailure.set(null);
    this.stoppedBecause.set(null);
    this.lastStop.set(null);
    this.allOfToday.set(null);
    this.today.set({ minutes: 0, captures: 0 });
    this.closeDialog();
  }
}
