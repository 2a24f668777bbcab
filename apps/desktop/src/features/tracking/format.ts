// Texts of the tracking screen that are computed rather than written.
import type { LastStop, LastStopReason } from '../../shared/api/types';

// Time to the next capture, rounded up to whole seconds and never below zero,
// as minutes and two-digit seconds.
export function countdownText(nextCaptureAt: number, now: number): string {
  const seconds = Math.max(0, Math.ceil((nextCaptureAt - now) / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

// The countdown as a screen reader hears it: whole minutes, rounded up, so that the text (and
// so its announcement) changes once a minute, not every second.
export function countdownAnnouncement(nextCaptureAt: number, now: number): string {
  const minutes = Math.max(1, Math.ceil((nextCaptureAt - now) / 60_000));
  return `Next capture within ${minutes} ${minutes === 1 ? 'minute' : 'minutes'}`;
}

// The first letters of the first and last words of the name, upper-cased, or "?".
export function initialsOf(name: string | null | undefined): string {
  const words = (name ?? '').trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return '?';
  const first = Array.from(words[0]!)[0] ?? '';
  const last = words.length > 1 ? (Array.from(words[words.length - 1]!)[0] ?? '') : '';
  return (first + last).toUpperCase() || '?';
}

// Width of an activity bar in per cent: the count itself, capped at 100; 0 for
// anything that is not a positive number.
export function barPercent(count: unknown): number {
  return typeof count === 'number' && Number.isFinite(count) && count > 0 ? Math.min(100, Math.round(count)) : 0;
}

// A duration in whole minutes: "0 min", "45 min", "1 h", "1 h 12 min".
export function durationText(minutes: number): string {
  const m = Math.max(0, Math.floor(minutes));
  const hours = Math.floor(m / 60);
  const rest = m % 60;
  if (hours === 0) return `${rest} min`;
  return rest === 0 ? `${hours} h` : `${hours} h ${rest} min`;
}

export const shortTime = (ms: number) => new Date(ms).toLocaleTimeString([], { hour: 'numeric', minute: '2-digit' });

// A moment as the day it fell on and its time: "today at 17:42", "yesterday at 09:05",
// "Mon 12 Dec at 17:42".
export function dayAndTime(at: number, now: number): string {
  const day = (ms: number) => {
    const d = new Date(ms);
    d.setHours(0, 0, 0, 0);
    return d.getTime();
  };
  const days = Math.round((day(now) - day(at)) / 86_400_000);
  const date =
    days === 0
      ? 'today'
      : days === 1
        ? 'yesterday'
        : new Date(at).toLocaleDateString([], { weekday: 'short', day: 'numeric', month: 'short' });
  return `${date} at ${shortTime(at)}`;
}

const LAST_STOP_WHY: Record<LastStopReason, string> = {
  user: 'You stopped it.',
  'task-change': 'You changed the task.',
  'sign-out': 'You signed out.',
  'update-required': 'This version of Quorvel is no longer supported.',
  quit: 'Quorvel was closed.',
  'captures-refused': "Quorvel refused the task's captures.",
  permissions: 'A system permission Quorvel needs was withdrawn.',
  'account-change': 'Another account signed in on this computer.',
  ended:
    "Quorvel ended without stopping it: it was closed by force or the computer went off. The time is its last capture's.",
};

// When and why tracking stopped before this start of the program, for the main screen.
export function lastStopText(stop: LastStop, now: number): { title: string; text: string } {
  const why = LAST_STOP_WHY[stop.reason] ?? 'Tracking was stopped.';
  return {
    title: `Tracking stopped ${dayAndTime(stop.stoppedAt, now)}`,
    text: `${why} It had run for ${
      stop.stoppedAt - stop.startedAt < 60_000
        ? 'less than a minute'
        : durationText((stop.stoppedAt - stop.startedAt) / 60_000)
    }.`,
  };
}
