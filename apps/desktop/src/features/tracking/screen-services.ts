import type { PreferencesService } from '../../shared/api/preferences';
import type { AppInfo } from '../../shared/api/types';
import type { Store } from '../../shared/lib/store';
import type { ConfigurationService } from './configuration';
import type { ProjectListService, TaskService } from './projects';
import type { TaskReminder } from './reminder';
import type { StartBlockReason, TrackerService } from './tracker-service';

export interface ScreenUser {
  id: string;
  email: string;
  name?: unknown;
  avatarUrl?: unknown;
}

// What the tracking screen needs from the rest of the program; the app passes its
// services, which have all of this.
export interface TrackingScreenServices {
  tracker: TrackerService;
  projects: ProjectListService;
  tasks: TaskService;
  configuration: ConfigurationService;
  reminder: Pick<TaskReminder, 'answer'>;
  preferences: PreferencesService;
  bridge: { quit(): Promise<unknown> };
  session: {
    store: Store<{ user: ScreenUser | null; organisation: { name: string } | null }>;
    signOut(): Promise<void>;
  };
  appInfo: Store<AppInfo | null>;
  startBlock: Store<StartBlockReason | null>;
  reminderMinutes(): number;
  navigate(path: string): void;
  checkForUpdates(): void;
}
