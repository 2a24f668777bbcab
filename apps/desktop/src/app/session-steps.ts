import type { AppServices } from './services';

// What follows signing in and out. After sign-in the account's window settings are
// taken over; the rest (configuration, consent, permissions, today's captures) waits while
// two-factor enrolment is required. Signing out forgets what belonged to the account. The
// heartbeat, the update check and the reminder's timer are the core's: they follow the
// session the core is given.
export class SessionSteps {
  private waiting = false;

  constructor(private readonly app: AppServices) {}

  async afterSignIn(): Promise<void> {
    const { session, preferences, tracker } = this.app;
    await tracker.refreshSnapshot().catch(() => undefined);
    const user = session.state.user;
    if (user) {
      const patch: { minimizeToTray?: boolean; hideCaptureNotifications?: boolean } = {};
      if (typeof user.minimizeToTray === 'boolean') patch.minimizeToTray = user.minimizeToTray;
      if (typeof user.hideTrayNotifications === 'boolean') patch.hideCaptureNotifications = user.hideTrayNotifications;
      await preferences.update(patch).catch(() => undefined);
    }
    if (session.state.enrolmentRequired) {
      // The remaining steps run once enrolment is no longer needed.
      this.waiting = true;
      return;
    }
    await this.signedIn();
  }

  afterSignOut(): void {
    const app = this.app;
    this.waiting = false;
    app.configuration.forget();
    app.consent.reset();
    app.tracker.reset();
    app.projects.reset();
    app.reminder.reset();
  }

  // Enrolment becoming required stops tracking; once it is done the waiting steps run.
  watch(): void {
    const { session, tracker } = this.app;
    session.store.subscribe(() => {
      const s = session.state;
      if (s.status !== 'signed-in') return;
      if (s.enrolmentRequired && tracker.running) void tracker.stop('user').catch(() => undefined);
      if (!s.enrolmentRequired && this.waiting) void this.signedIn();
    });
  }

  private async signedIn(): Promise<void> {
    const app = this.app;
    this.waiting = false;
    app.consent.beginLoading();
    await app.configuration.load().catch(() => undefined);
    await app.consent.load().catch(() => undefined);
    await app.permissions.refresh().catch(() => undefined);
    await app.tracker.loadCaptures().catch(() => undefined);
  }
}
