import { ConsentService } from '../features/consent/consent-service';
import { PermissionsService } from '../features/permissions/permissions-service';
import { SessionService } from '../features/session/session-service';
import { ConfigurationService } from '../features/tracking/configuration';
import { Heartbeat } from '../features/tracking/heartbeat';
import { ProjectListService, TaskService, type Project } from '../features/tracking/projects';
import { TaskReminder } from '../features/tracking/reminder';
import { TrackerService, type StartBlockReason } from '../features/tracking/tracker-service';
import { AutoUpdate } from '../features/updates/auto-update';
import { describeDevice, platformOf } from '../shared/api/device';
import {
  buildEnvironment,
  deriveAddresses,
  type Addresses,
  type Environment,
} from '../shared/api/environment';
import { PreferencesService } from '../shared/api/preferences';
import type { TrackerBridge } from '../shared/api/tracker-bridge';
import type { AppInfo, TrayAction } from '../shared/api/types';
import { WebApiClient, type FetchLike } from '../shared/api/web-api-client';
import { Store } from '../shared/lib/store';
import { systemClock, type Clock } from '../shared/lib/time';
import { computeGate, type Gate } from './gate';
import { currentPath, navigate } from './router';

const DEFAULT_REMINDER_MINUTES = 60;

// Builds every service once and wires them together; pages get what they need
// from here as props.
export class AppServices {
  readonly api: WebApiClient;
  readonly preferences: PreferencesService;
  readonly session: SessionService;
  readonly consent: ConsentService;
  readonly tracker: TrackerService;
  readonly permissions: PermissionsService;
  readonly configuration: ConfigurationService;
  readonly heartbeat: Heartbeat;
  readonly autoUpdate: AutoUpdate;
  readonly reminder: TaskReminder;
  readonly projects: ProjectListService;
  readonly tasks: TaskService;
  readonly appInfo = new Store<AppInfo | null>(null);
  readonly addresses: Store<Addresses>;
  readonly gate = new Store<Gate>('loading');
  readonly startBlock = new Store<StartBlockReason | null>('NOT_SIGNED_IN');
  // Asks the about page to check for updates when it opens.
  readonly aboutCheckOnOpen = new Store<boolean>(false);
  private signInStepsWaiting = false;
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
    this.consent = new ConsentService(this.api, this.preferences, () => {
      const s = this.session.state;
      return s.status === 'signed-in' && s.user && s.organisation
        ? { userId: s.user.id, organisationId: s.organisation.id }
        : null;
    });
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
    this.heartbeat = new Heartbeat(
      this.api,
      this.tracker,
      this.configuration,
      () => {
        const info = this.requireAppInfo();
        return { appVersion: info.version, platform: platformOf(info, this.permissions.report.get()), osVersion: info.osVersion };
      },
      clock,
    );
    this.autoUpdate = new AutoUpdate(bridge, () => this.tracker.running, clock);
    this.reminder = new TaskReminder(this.tracker, bridge, () => this.reminderMinutes(), clock);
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

  navigate(path: string): void {
    navigate(path);
  }

  // The main menu's and the update banner's "Check for updates".
  checkForUpdates(): void {
    this.aboutCheckOnOpen.set(true);
    navigate('about');
  }

  private requireAppInfo(): AppInfo {
    const info = this.appInfo.get();
    if (!info) throw new Error('application information not loaded');
    return info;
  }

  // Start-up, once.
  async startUp(): Promise<void> {
    if (this.started) return;
    this.started = true;
    const { bridge, session } = this;

    session.signInHooks.push(() => this.afterSignIn());
    session.signOutHooks.push(() => this.afterSignOut());
    bridge.on('tray-action', ({ action }) => void this.onTrayAction(action));
    bridge.on('auth-token-needed', ({ reason }) => void session.handleTokenNeeded(reason));
    this.preferences.listen();
    this.permissions.listen();
    this.watchGate();
    this.watchStartBlock();
    this.watchSession();
    this.watchTracking();
    this.watchDialogs();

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
  }

  private async afterSignIn(): Promise<void> {
    const user = this.session.state.user;
    if (user) {
      const patch: { minimizeToTray?: boolean; hideCaptureNotifications?: boolean } = {};
      if (typeof user.minimizeToTray === 'boolean') patch.minimizeToTray = user.minimizeToTray;
      if (typeof user.hideTrayNotifications === 'boolean') patch.hideCaptureNotifications = user.hideTrayNotifications;
      await this.preferences.update(patch).catch(() => undefined);
    }
    if (this.session.state.enrolmentRequired) {
      // The remaining steps run once enrolment is no longer needed.
      this.signInStepsWaiting = true;
      return;
    }
    await this.signedInSteps();
  }

  private async signedInSteps(): Promise<void> {
    this.signInStepsWaiting = false;
    this.consent.beginLoading();
    await this.configuration.load().catch(() => undefined);
    await this.consent.load().catch(() => undefined);
    await this.permissions.refresh().catch(() => undefined);
    await this.tracker.loadCaptures().catch(() => undefined);
    this.heartbeat.start();
    this.autoUpdate.start();
  }

  private afterSignOut(): void {
    this.signInStepsWaiting = false;
    this.heartbeat.stop();
    this.autoUpdate.stop();
    this.configuration.forget();
    this.consent.reset();
    this.tracker.reset();
    this.projects.reset();
    this.reminder.reset();
  }

  private watchSession(): void {
    this.session.store.subscribe(() => {
      const s = this.session.state;
      if (s.status !== 'signed-in') return;
      if (s.enrolmentRequired && this.tracker.running) void this.tracker.stop('user').catch(() => undefined);
      if (!s.enrolmentRequired && this.signInStepsWaiting) void this.signedInSteps();
    });
  }

  private watchTracking(): void {
    let wasRunning = this.tracker.running;
    this.tracker.snapshot.subscribe(() => {
      const running = this.tracker.running;
      if (wasRunning && !running) void this.autoUpdate.installIfIdle();
      wasRunning = running;
    });
    this.reminder.watch();
    this.preferences.store.subscribe(() => this.reminder.rearmIfChanged());
    this.configuration.config.subscribe(() => this.reminder.rearmIfChanged());
  }

  computeGate(): Gate {
    const s = this.session.state;
    return computeGate({
      sessionStatus: s.status,
      enrolmentRequired: s.enrolmentRequired,
      consentPending: this.consent.pending,
      consentGiven: this.consent.given,
      permissions: this.permissions.report.get(),
      permissionsOnboarded: this.preferences.current.permissionsOnboarded,
    });
  }

  private watchStartBlock(): void {
    const update = () => this.startBlock.set(this.tracker.startBlock());
    for (const store of [
      this.session.store,
      this.consent.store,
      this.permissions.report,
      this.preferences.store,
      this.configuration.minSupportedVersion,
      this.appInfo,
    ] as Store<unknown>[]) {
      store.subscribe(update);
    }
    update();
  }

  // The dialogs live on the tracking screen; the tray and the reminder may open
  // them from elsewhere. A task dialog without a project takes the current one.
  private watchDialogs(): void {
    this.tracker.dialog.subscribe(() => {
      const dialog = this.tracker.dialog.get();
      if (dialog === 'none') return;
      if (this.gate.get() === null && currentPath.get() !== 'main') navigate('main');
      const target = this.tracker.snapshot.get().target;
      if (dialog !== 'task' || this.tracker.prompt.get().project !== null || !target) return;
      const fallback: Project = { id: target.projectId, name: target.projectName, openTasks: [] };
      this.tracker.prompt.set({ project: this.projects.find(target.projectId) ?? fallback, taskId: target.taskId });
      this.projects
        .ensure()
        .then(() => {
          const prompt = this.tracker.prompt.get();
          const found = this.projects.find(target.projectId);
          if (found && prompt.project === fallback) this.tracker.prompt.set({ ...prompt, project: found });
        })
        .catch(() => undefined);
    });
  }

  private watchGate(): void {
    const update = () => this.gate.set(this.computeGate());
    for (const store of [this.session.store, this.consent.store, this.permissions.report, this.preferences.store]) {
      store.subscribe(update);
    }
    update();
  }

  async onTrayAction(action: TrayAction): Promise<void> {
    const { bridge, tracker } = this;
    const showWindow = () => bridge.showWindow().catch(() => undefined);
    const open = this.gate.get() === null;
    switch (action) {
      case 'start': {
        if (tracker.running) return;
        if (open && (await this.startFromLastSelection())) return;
        await showWindow();
        if (this.gate.get() === null) tracker.openStart();
        return;
      }
      case 'stop':
        if (tracker.running) await tracker.stop('user').catch(() => undefined);
        return;
      case 'change-task':
        await showWindow();
        if (open) {
          if (tracker.running) tracker.openPrompt(null, null);
          else tracker.openStart();
        }
        return;
      case 'settings':
        await showWindow();
        if (open) navigate('settings');
        return;
      case 'check-updates':
        await showWindow();
        if (open) {
          this.aboutCheckOnOpen.set(true);
          navigate('about');
        }
        return;
      case 'sign-out':
        await this.session.signOut();
        return;
    }
  }

  private async startFromLastSelection(): Promise<boolean> {
    const who = this.identity();
    const selection = this.preferences.current.lastSelection;
    if (!who || !selection || selection.userId !== who.userId || selection.organisationId !== who.organisationId) {
      return false;
    }
    const { userId: _user, organisationId: _organisation, ...target } = selection;
    try {
      await this.tracker.start(target);
      return true;
    } catch {
      return false;
    }
  }

  openExternal(url: string): void {
    this.bridge.openExternal(url).catch(() => undefined);
  }
}
