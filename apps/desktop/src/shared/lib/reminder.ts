import type { TaskReminderMinutes } from '../api/types';

export const REMINDER_CHOICES: { value: TaskReminderMinutes; label: string }[] = [
  { value: 60, label: 'Every 60 minutes' },
  { value: 30, label: 'Every 30 minutes' },
  { value: 15, label: 'Every 15 minutes' },
  { value: 10, label: 'Every 10 minutes' },
  { value: 5, label: 'Every 5 minutes' },
  { value: 0, label: 'Never' },
];

// The value stored for a chosen reminder interval: null when it is the
// organisation's own, so that a later change of the organisation's value applies.
export function reminderPreference(
  chosen: TaskReminderMinutes,
  organisationValue: number | null | undefined,
): TaskReminderMinutes | null {
  return organisationValue !== null && organisationValue !== undefined && chosen === organisationValue ? null : chosen;
}
