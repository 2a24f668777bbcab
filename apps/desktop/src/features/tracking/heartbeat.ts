import type { TrackerBridge } from '../../shared/api/tracker-bridge';
import type { HeartbeatAnswer } from '../../shared/api/types';
import type { ConfigurationService } from './configuration';

// The core beats every five minutes while someone is signed in, page or not, and stops a run
// when the organisation requires an update. The page hears each answer: it keeps the minimum
// supported version for its banners and reloads its copy of the configuration when the
// configuration's version moved.
export class HeartbeatWatcher {
  constructor(
    private readonly bridge: Pick<TrackerBridge, 'on'>,
    private readonly configuration: ConfigurationService,
    private readonly signedIn: () => boolean,
  ) {}

  listen(): () => void {
    return this.bridge.on('heartbeat', (answer) => void this.apply(answer));
  }

  async apply(answer: HeartbeatAnswer): Promise<void> {
    if (!this.signedIn()) return;
    if (answer.minSupportedVersion) this.configuration.minSupportedVersion.set(answer.minSupportedVersion);
    if (answer.configVersion != null && answer.configVersion !== this.configuration.config.get()?.configVersion) {
      // failures are ignored: the next beat tries again
      await this.configuration.load().catch(() => undefined);
    }
  }
}
