import type { BridgeEvents, BridgeEventName, CoreAuth, TrackerSnapshot } from './types';

// The core's background duties in the browser build, so that its screens see what the
// program shows: the heartbeat (at sign-in, then every five minutes) and the configuration
// it points to, the automatic update check (a minute after sign-in, then every four hours)
// with its install once no run goes on, and the task reminder's timer. They keep real time,
// whatever the simulation's time scale: a reminder must not open the task prompt in the middle
// of a screen.

const MINUTE = 60_000;
const HEARTBEAT_EVERY = 5 * MINUTE;
const FIRST_UPDATE_CHECK = MINUTE;
const UPDATE_CHECK_EVERY = 240 * MINUTE;
const DEFAULT_REMINDER_MINUTES = 60;

export interface DutyHost {
  auth(): CoreAuth | null;
  snapshot(): TrackerSnapshot;
  running(): boolean;
  reminderPreference(): number | null;
  describe(): { appVersion: string; platform: string; osVersion: string };
  stopForUpdate(): void;
  updateAvailable(): boolean;
  install(): Promise<unknown>;
  emit<N extends BridgeEventName>(name: N, payload: BridgeEvents[N]): void;
}

type Fetcher = (url: string, init: RequestInit) => Promise<Response>;

export class SimulatedDuties {
  private account = '';
  private beatTimer: ReturnType<typeof setInterval> | null = null;
  private updateTimer: ReturnType<typeof setTimeout> | null = null;
  private reminderTimer: ReturnType<typeof setTimeout> | null = null;
  private reminderPlan = '';
  private organisationMinutes: number | null = null;
  private configVersion: string | null = null;
  private updatePending = false;

  constructor(
    private readonly host: DutyHost,
    private readonly fetcher: Fetcher = (url, init) => fetch(url, init),
  ) {}

  // The session, the tracker or the preferences changed.
  changed(): void {
    const auth = this.host.auth();
    const account = auth ? `${auth.userId}:${auth.organisationId}` : '';
    if (account !== this.account) {
      this.account = account;
      this.clearAccount();
      if (auth) {
        void this.readConfiguration().then(() => this.beat());
        this.beatTimer = setInterval(() => void this.beat(), HEARTBEAT_EVERY);
        this.updateTimer = setTimeout(() => void this.checkForUpdate(), FIRST_UPDATE_CHECK);
      }
    }
    this.armReminder(false);
    void this.installIfIdle();
  }

  // The user answered the reminder: the next one is an interval from now.
  answered(): void {
    this.armReminder(true);
  }

  dispose(): void {
    this.account = '';
    this.clearAccount();
    if (this.reminderTimer !== null) clearTimeout(this.reminderTimer);
    this.reminderTimer = null;
  }

  private clearAccount(): void {
    if (this.beatTimer !== null) clearInterval(this.beatTimer);
    if (this.updateTimer !== null) clearTimeout(this.updateTimer);
    this.beatTimer = null;
    this.updateTimer = null;
    this.organisationMinutes = null;
    this.configVersion = null;
    this.updatePending = false;
  }

  private async api<T>(method: string, path: string, body?: unknown): Promise<T | null> {
    const auth = this.host.auth();
    if (!auth) return null;
    try {
      const base = auth.apiBaseUrl.replace(/\/+$/, '');
      const answer = await this.fetcher(`${base}/organisations/${encodeURIComponent(auth.organisationId)}${path}`, {
        method,
        headers: {
          Accept: 'application/json',
          Authorization: `Bearer ${auth.accessToken}`,
          ...(body === undefined ? {} : { 'Content-Type': 'application/json' }),
        },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      if (answer.status === 401) this.host.emit('auth-token-needed', { reason: 'rejected' });
      if (!answer.ok) return null;
      const doc = (await answer.json()) as { data?: T };
      return doc.data ?? null;
    } catch {
      return null; // failures are ignored: the next turn tries again
    }
  }

  private async readConfiguration(): Promise<void> {
    const config = await this.api<{ taskReminderMinutes?: number | null; configVersion?: unknown }>('GET', '/desktop/config');
    if (!config) return;
    this.organisationMinutes = typeof config.taskReminderMinutes === 'number' ? config.taskReminderMinutes : null;
    this.configVersion = config.configVersion == null ? null : String(config.configVersion);
    this.armReminder(false);
  }

  private async beat(): Promise<void> {
    const answer = await this.api<{ minSupportedVersion?: string | null; updateRequired?: boolean; configVersion?: unknown }>(
      'POST',
      '/desktop/heartbeat',
      { ...this.host.describe(), tracking: this.host.running() },
    );
    if (!answer) return;
    const configVersion = answer.configVersion == null ? null : String(answer.configVersion);
    this.host.emit('heartbeat', {
      minSupportedVersion: answer.minSupportedVersion ?? null,
      updateRequired: answer.updateRequired === true,
      configVersion,
    });
    if (answer.updateRequired === true && this.host.running()) this.host.stopForUpdate();
    else if (configVersion !== null && configVersion !== this.configVersion) await this.readConfiguration();
  }

  private async checkForUpdate(): Promise<void> {
    this.updateTimer = setTimeout(() => void this.checkForUpdate(), UPDATE_CHECK_EVERY);
    this.updatePending = this.host.updateAvailable();
    await this.installIfIdle();
  }

  private async installIfIdle(): Promise<void> {
    if (!this.updatePending || this.host.running()) return;
    this.updatePending = false;
    await this.host.install().catch(() => undefined);
  }

  private armReminder(again: boolean): void {
    const s = this.host.snapshot();
    const minutes = this.host.reminderPreference() ?? this.organisationMinutes ?? DEFAULT_REMINDER_MINUTES;
    const plan = JSON.stringify([this.host.running(), s.startedAt, s.target, minutes]);
    if (plan === this.reminderPlan && !again) return;
    this.reminderPlan = plan;
    if (this.reminderTimer !== null) clearTimeout(this.reminderTimer);
    this.reminderTimer = null;
    if (!this.host.running() || minutes <= 0) return;
    this.reminderTimer = setTimeout(() => {
      this.host.emit('task-reminder', {});
      this.armReminder(true);
    }, (minutes * MINUTE));
  }
}
