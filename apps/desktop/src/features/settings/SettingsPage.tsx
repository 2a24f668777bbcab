import { useState } from 'react';
import type { PreferencesService } from '../../shared/api/preferences';
import {
  defaultPreferences,
  type DesktopPreferences,
  type PreferencesPatch,
  type TaskReminderMinutes,
} from '../../shared/api/types';
import { useBusy } from '../../shared/lib/busy';
import { REMINDER_CHOICES, reminderPreference } from '../../shared/lib/reminder';
import { useStore, type Store } from '../../shared/lib/store';
import { Button } from '../../shared/ui/Button';
import { Page } from '../../shared/ui/Page';
import { SubHeader } from '../../shared/ui/SubHeader';
import './settings.css';

export interface SettingsPageProps {
  services: {
    preferences: PreferencesService;
    session: { setRemember(remember: boolean): Promise<void> };
    api: { patch(path: string, body: unknown): Promise<unknown> };
    configuration: { config: Store<{ taskReminderMinutes: number | null } | null> };
    reminderMinutes(): number;
  };
}

type Toggle = 'rememberMe' | 'loginAutomatically' | 'startOnLogin' | 'minimizeToTray' | 'hideCaptureNotifications';

const GROUPS: { legend: string; toggles: { key: Toggle; label: string; hint: string }[] }[] = [
  {
    legend: 'Signing in',
    toggles: [
      { key: 'rememberMe', label: 'Remember me', hint: 'Keep me signed in on this computer (in the system keychain).' },
      { key: 'loginAutomatically', label: 'Login automatically', hint: 'Sign in without asking when Quorvel starts.' },
      { key: 'startOnLogin', label: 'Start on login', hint: 'Open Quorvel when you log in to your computer.' },
    ],
  },
  {
    legend: 'Window and notifications',
    toggles: [
      { key: 'minimizeToTray', label: 'Minimise to tray', hint: 'Closing the window keeps Quorvel running in the tray.' },
      { key: 'hideCaptureNotifications', label: 'Hide capture notifications', hint: 'No preview after each screenshot.' },
    ],
  },
];

// "Restore defaults": what this page shows, as the core's defaults have it.
const DEFAULTS: PreferencesPatch = Object.fromEntries(
  [...GROUPS.flatMap((group) => group.toggles.map((t) => t.key)), 'taskReminderMinutes' as const].map((key) => [
    key,
    defaultPreferences()[key],
  ]),
);

const ACCOUNT_FAILURE = "Couldn't save to your account. It's saved on this computer; try again when you're online.";
const LOCAL_FAILURE = "Couldn't save this setting. Try again.";

export default function SettingsPage({ services }: SettingsPageProps) {
  const prefs = useStore(services.preferences.store);
  const config = useStore(services.configuration.config);
  const [status, setStatus] = useState<{ text: string; error: boolean } | null>(null);
  const [busy, run] = useBusy();

  // Every change is saved at once: on this computer first, then the session's
  // persistence and the account's copy of the two mirrored settings.
  // While a save runs the controls stay enabled, so that the one in use keeps the keyboard's
  // focus (a disabled control loses it), and further changes wait for the save to end.
  const save = (change: PreferencesPatch) => {
    if (busy) return;
    setStatus(null);
    const before: DesktopPreferences = services.preferences.current;
    void run(async () => {
      try {
        await services.preferences.update(change);
      } catch {
        setStatus({ text: LOCAL_FAILURE, error: true });
        return;
      }
      let failed = false;
      if (change.rememberMe !== undefined && change.rememberMe !== before.rememberMe) {
        await services.session.setRemember(change.rememberMe).catch(() => {
          failed = true;
        });
      }
      const account: Record<string, boolean> = {};
      if (change.minimizeToTray !== undefined && change.minimizeToTray !== before.minimizeToTray) {
        account.minimizeToTray = change.minimizeToTray;
      }
      if (
        change.hideCaptureNotifications !== undefined &&
        change.hideCaptureNotifications !== before.hideCaptureNotifications
      ) {
        account.hideTrayNotifications = change.hideCaptureNotifications;
      }
      if (Object.keys(account).length > 0) {
        await services.api.patch('/users/me', account).catch(() => {
          failed = true;
        });
      }
      setStatus(failed ? { text: ACCOUNT_FAILURE, error: true } : { text: 'Saved.', error: false });
    });
  };

  const toggle = (key: Toggle, value: boolean) => {
    const change: PreferencesPatch = { [key]: value };
    if (key === 'rememberMe' && !value) change.loginAutomatically = false;
    save(change);
  };

  const checked = (key: Toggle) => (key === 'loginAutomatically' ? prefs.rememberMe && prefs.loginAutomatically : prefs[key]);
  const interval = services.reminderMinutes();
  const choices = REMINDER_CHOICES.some((c) => c.value === interval)
    ? REMINDER_CHOICES
    : [...REMINDER_CHOICES, { value: interval as TaskReminderMinutes, label: `Every ${interval} minutes` }];

  return (
    <Page labelledBy="settings-heading">
      <SubHeader title="Settings" id="settings-heading" />
      <div className="qv-settings">
        {GROUPS.map((group) => (
          <fieldset key={group.legend} aria-busy={busy || undefined}>
            <legend>{group.legend}</legend>
            {group.toggles.map((t) => (
              <div className="qv-toggle" key={t.key}>
                <input
                  id={`setting-${t.key}`}
                  type="checkbox"
                  checked={checked(t.key)}
                  disabled={t.key === 'loginAutomatically' && !prefs.rememberMe}
                  aria-describedby={`setting-${t.key}-hint`}
                  onChange={(e) => toggle(t.key, e.target.checked)}
                />
                <label htmlFor={`setting-${t.key}`}>
                  {t.label}
                  <span id={`setting-${t.key}-hint`} className="qv-hint">
                    {t.hint}
                  </span>
                </label>
              </div>
            ))}
          </fieldset>
        ))}
        <fieldset aria-busy={busy || undefined}>
          <legend className="qv-visually-hidden">Task reminder</legend>
          <div className="qv-field">
            <label htmlFor="setting-reminder">Ask what I'm working on</label>
            <select
              id="setting-reminder"
              className="qv-select"
              value={interval}
              aria-describedby={prefs.taskReminderMinutes === null ? 'setting-reminder-hint' : undefined}
              onChange={(e) =>
                save({
                  taskReminderMinutes: reminderPreference(
                    Number(e.target.value) as TaskReminderMinutes,
                    config?.taskReminderMinutes,
                  ),
                })
              }
            >
              {choices.map((c) => (
                <option key={c.value} value={c.value}>
                  {c.label}
                </option>
              ))}
            </select>
            {prefs.taskReminderMinutes === null ? (
              <p id="setting-reminder-hint" className="qv-hint">
                Your organisation's default.
              </p>
            ) : null}
          </div>
        </fieldset>
        <p className={`qv-save-status${status?.error ? ' qv-save-status--error' : ''}`} role="status" data-testid="save-status">
          {status?.text ?? ''}
        </p>
        <div className="qv-actions qv-actions--start">
          <Button variant="secondary" onClick={() => save(DEFAULTS)} aria-disabled={busy || undefined}>
            Restore defaults
          </Button>
        </div>
      </div>
    </Page>
  );
}
