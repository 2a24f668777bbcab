import { ConsentService } from '../features/consent/consent-service';
import { PermissionsService } from '../features/permissions/permissions-service';
import { SessionService } from '../features/session/session-service';
import { ConfigurationService } from '../features/tracking/configuration';
import { HeartbeatWatcher } from '../features/tracking/heartbeat';
import { ProjectListService, TaskService } from '../features/tracking/projects';
import { TaskReminder } from '../features/tracking/reminder';
import { TrackerService, type StartBlockReason } from '../features/tracking/tracker-service';
import { describeDevice } from '../shared/api/device';
import {
  buildEnvironment,
  deriveAddresses,
  type Addresses,
  type Environment,
} from '../shared/api/environment';
import { PreferencesService } from '../shared/api/preferences';
import type { TrackerBridge } from '../shared/api/tracker-bridge';
import type { AppInfo } from '../shared/api/types';
import { WebApiClient, type FetchLike } from '../shared/api/web-api-client';
import { Store } from '../shared/lib/store';
import { systemClock, type Clock } from '../shared/lib/time';
import type { Gate } from './gate';
import { navigate } from './router';
import type { RoutePath } from './routes';
import { resume, type ResumeRequest } from './resume';
import { SessionSteps } from './session-steps';
import { onTrayAction } from './tray';
import { watchDialogs, watchGate, watchStartBlock } from './watchers';

const DEFAULT_REMINDER_MINUTES = 60;

// Builds every service once and wires them together; pages get what they need
// from here as props (see routes.tsx). What runs after signing in and out is in
// session-steps.ts, the stores kept in step with the services in watchers.ts, the
// tray's menu in tray.ts.
export class AppServices {
  readonly api: WebApiClient;
  readonly preferences: PreferencesService;
  readonly session: SessionService;
  readonly consent: ConsentService;
  readonly tracker: TrackerService;
  readonly permissions: PermissionsService;
  readonly configuration: ConfigurationService;
  readonly heartbeat: HeartbeatWatcher;
  readonly reminder: TaskReminder;
  readonly projects: ProjectListService;
  readonly tasks: TaskService;
  readonly appInfo = new Store<AppInfo | null>(null);
  readonly addresses: Store<Addresses>;
  readonly gate = new Store<Gate>('loading');
  readonly startBlock = new Store<StartBlockReason | null>('NOT_SIGNED_IN');
  // Asks the about page to check for updates when it opens.
  readonly aboutCheckOnOpen = new Store<boolean>(false);
  private started = false;

  constructor(
    readonly bridge: TrackerBridge,
    readonly environment: Environment = buildEnvironment,
    fetcher?: FetchLike,
    clock: Clock = systemClock,
  ) {
    this.addresses = new Store(deriveAddresses(environment, null));
    this.api = new WebApiClient(this.addresses.get().apiBase, fetcher);
    this.preferences = new PreferencesService(bridge);
    this.permissions = new PermissionsService(bridge);
    this.session = new SessionService({
      bridge,
      api: this.api,
      preferences: this.preferences,
      device: () => describeDevice(this.requireAppInfo(), this.permissions.report.get()),
      clock,
    });
    this.api.attachSession(this.session);
    this.consent = new ConsentService(this.api, this.preferences, () => this.identity());
    this.configuration = new ConfigurationService(this.api, bridge, () => this.appInfo.get()?.version ?? null);
    this.tracker = new TrackerService({
      bridge,
      preferences: this.preferences,
      configuration: this.configuration,
      identity: () => this.identity(),
      consentGiven: () => this.consent.given,
      consentRecord: () => this.consent.record,
      permissions: () => this.permissions.report.get(),
      refreshPermissions: () => this.permissions.refresh(),
      clock,
    });
    this.projects = new ProjectListService(this.api);
    this.tasks = new TaskService(this.api);
    this.heartbeat = new HeartbeatWatcher(bridge, this.configuration, () => this.identity() !== null);
    this.reminder = new TaskReminder(this.tracker, bridge);
  }

  // The preference, else the organisation's value, else 60; 0 is off.
  reminderMinutes(): number {
    return (
      this.preferences.current.taskReminderMinutes ??
      this.configuration.config.get()?.taskReminderMinutes ??
      DEFAULT_REMINDER_MINUTES
    );
  }

  identity(): { userId: string; organisationId: string } | null {
    const s = this.session.state;
    return s.status === 'signed-in' && s.user && s.organisation
      ? { userId: s.user.id, organisationId: s.organisation.id }
      : null;
  }

  navigate(path: RoutePath): void {
    navigate(path);
  }

  // The main menu's, the tray's and the update banner's "Check for updates".
  checkForUpdates(): void {
    this.aboutCheckOnOpen.set(true);
    navigate('about');
  }

  openExternal(url: string): void {
    this.bridge.openExternal(url).catch(() => undefined);
  }

  private requireAppInfo(): AppInfo {
    const info = this.appInfo.get();
    if (!info) throw new Error('application information not loaded');
    return info;
  }

  // Start-up, once: every listener first, then what the core knows, then the kept session.
  // A page built again after the program let it go carries where it was and what to do.
  async startUp(resumeRequest: ResumeRequest = { screen: '', action: null }): Promise<void> {
    if (this.started) return;
    this.started = true;
    const { bridge, session } = this;
    const steps = new SessionSteps(this);

    session.signInHooks.push(() => steps.afterSignIn());
    session.signOutHooks.push(() => steps.afterSignOut());
    bridge.on('tray-action', ({ action }) => void onTrayAction(this, action));
    bridge.on('auth-token-needed', ({ reason }) => void session.handleTokenNeeded(reason));
    this.preferences.listen();
    this.permissions.listen();
    watchGate(this);
    watchStartBlock(this);
    steps.watch();
    this.heartbeat.listen();
    this.reminder.listen();
    watchDialogs(this);

    const [info] = await Promise.all([
      bridge.getAppInfo().catch(() => null),
      this.preferences.load().catch(() => null),
    ]);
    if (info) {
      this.appInfo.set(info);
      this.addresses.set(deriveAddresses(this.environment, info.apiOriginOverride));
      this.api.setApiBase(this.addresses.get().apiBase);
    }

    await this.tracker.init().catch(() => undefined);
    await session.restore();
    await resume(this, resumeRequest);
  }
}
