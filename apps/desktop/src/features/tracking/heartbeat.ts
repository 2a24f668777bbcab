import type { WebApiClient } from '../../shared/api/web-api-client';
import { MINUTE, systemClock, type Clock } from '../../shared/lib/time';
import type { ConfigurationService } from './configuration';
import type { TrackerService } from './tracker-service';

interface HeartbeatAnswer {
  minSupportedVersion: string | null;
  updateRequired: boolean;
  configVersion: string | number | null;
}

export const HEARTBEAT_EVERY = 5 * MINUTE;

export class Heartbeat {
  private timer: unknown = null;

  constructor(
    private readonly api: WebApiClient,
    private readonly tracker: Pick<TrackerService, 'running' | 'stop'>,
    private readonly configuration: ConfigurationService,
    private readonly describe: () => { appVersion: string; platform: string; osVersion: string },
    private readonly clock: Clock = systemClock,
  ) {}

  start(): void {
    this.stop();
    void this.beat();
    this.timer = this.clock.setInterval(() => void this.beat(), HEARTBEAT_EVERY);
  }

  stop(): void {
    if (this.timer !== null) this.clock.clearInterval(this.timer);
    this.timer = null;
  }

  async beat(): Promise<void> {
    try {
      const { appVersion, platform, osVersion } = this.describe();
      const answer = await this.api.post<HeartbeatAnswer>(this.api.organisationPath('/desktop/heartbeat'), {
        appVersion,
        platform,
        osVersion,
        tracking: this.tracker.running,
      });
      if (answer.minSupportedVersion) this.configuration.minSupportedVersion.set(answer.minSupportedVersion);
      if (answer.updateRequired && this.tracker.running) {
        await this.tracker.stop('update-required');
      } else if (
        answer.configVersion != null &&
        String(answer.configVersion) !== this.configuration.config.get()?.configVersion
      ) {
        await this.configuration.load();
      }
    } catch {
      // tried again at the next beat
    }
  }
}
