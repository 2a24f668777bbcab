import type { TrackerBridge } from '../../shared/api/tracker-bridge';
import type { TrackerSettings } from '../../shared/api/types';
import type { WebApiClient } from '../../shared/api/web-api-client';
import { Store } from '../../shared/lib/store';
import { isVersionLower } from '../../shared/lib/version';

export interface TrackingConfiguration extends TrackerSettings {
  taskReminderMinutes: number | null;
  selfDeleteWindowDays: number | null;
}

export const settingsOf = (c: TrackingConfiguration): TrackerSettings => ({
  captureIntervalMinMinutes: c.captureIntervalMinMinutes,
  captureIntervalMaxMinutes: c.captureIntervalMaxMinutes,
  minActivityThreshold: c.minActivityThreshold,
  captureAllMonitors: c.captureAllMonitors,
  blurScreenshots: c.blurScreenshots,
  minSupportedVersion: c.minSupportedVersion,
  configVersion: c.configVersion,
});

// The organisation's tracking configuration, handed on to the core.
export class ConfigurationService {
  readonly config = new Store<TrackingConfiguration | null>(null);
  readonly minSupportedVersion = new Store<string | null>(null);

  constructor(
    private readonly api: WebApiClient,
    private readonly bridge: TrackerBridge,
    private readonly appVersion: () => string | null,
  ) {}

  async load(): Promise<TrackingConfiguration> {
    const answer = await this.api.get<TrackingConfiguration>(this.api.organisationPath('/desktop/config'));
    // The core takes the configuration version as text; servers may send a number.
    const config = { ...answer, configVersion: String(answer.configVersion ?? '') };
    this.config.set(config);
    this.minSupportedVersion.set(config.minSupportedVersion);
    await this.bridge.updateTrackerSettings(settingsOf(config)).catch(() => undefined);
    return config;
  }

  // The loaded configuration, loading it first when none is held.
  async ensure(): Promise<TrackingConfiguration> {
    return this.config.get() ?? this.load();
  }

  get updateRequired(): boolean {
    const version = this.appVersion();
    const minimum = this.minSupportedVersion.get();
    return version !== null && minimum !== null && isVersionLower(version, minimum);
  }

  forget(): void {
    this.config.set(null);
    this.minSupportedVersion.set(null);
  }
}
