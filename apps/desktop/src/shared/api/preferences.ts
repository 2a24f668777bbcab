import { Store } from '../lib/store';
import type { TrackerBridge } from './tracker-bridge';
import { defaultPreferences, type DesktopPreferences, type PreferencesPatch } from './types';

// The core's preferences as the pages see them, kept current by the
// "quorvel://preferences" event.
export class PreferencesService {
  readonly store = new Store<DesktopPreferences>(defaultPreferences());

  constructor(private readonly bridge: TrackerBridge) {}

  get current(): DesktopPreferences {
    return this.store.get();
  }

  listen(): () => void {
    return this.bridge.on('preferences', (next) => this.store.set(next));
  }

  async load(): Promise<DesktopPreferences> {
    const prefs = await this.bridge.getPreferences();
    this.store.set(prefs);
    return prefs;
  }

  async update(patch: PreferencesPatch): Promise<DesktopPreferences> {
    const prefs = await this.bridge.updatePreferences(patch);
    this.store.set(prefs);
    return prefs;
  }
}
