import type { CaptureSummary, TrackingTarget } from '../../shared/api/types';

export const TODAYS_CAPTURES_LIMIT = 10;
// "All of today": every task's captures; a day of one-minute intervals stays within it.
export const ALL_OF_TODAY_LIMIT = 500;

// Local midnight of the day `now` falls in.
export function startOfToday(now: number): number {
  const day = new Date(now);
  day.setHours(0, 0, 0, 0);
  return day.getTime();
}

// Whether a capture belongs to the current target: same project, same task, and
// for a custom task the same name (a missing name counts as null).
export function matchesTarget(capture: CaptureSummary, target: TrackingTarget): boolean {
  if (capture.projectId !== target.projectId) return false;
  if ((capture.taskId ?? null) !== (target.taskId ?? null)) return false;
  if (target.taskId === null || target.taskId === undefined) {
    return (capture.customTaskName ?? null) === (target.customTaskName ?? null);
  }
  return true;
}

// Today's list after a capture event: the capture enters only when it is the
// user's (in this organisation), matches the target and was taken today; it replaces its older copy or
// goes in front; newest first, at most ten.
export function mergeCapture(
  list: CaptureSummary[],
  capture: CaptureSummary,
  context: { target: TrackingTarget | null; userId: string | null; organisationId?: string | null; now: number },
): CaptureSummary[] {
  const { target, userId, organisationId, now } = context;
  if (!target || !userId || capture.userId !== userId) return list;
  if (organisationId && capture.organisationId !== organisationId) return list;
  if (!matchesTarget(capture, target)) return list;
  if (capture.capturedAt < startOfToday(now)) return list;
  const rest = list.filter((c) => c.id !== capture.id);
  return [capture, ...rest].sort((a, b) => b.capturedAt - a.capturedAt).slice(0, TODAYS_CAPTURES_LIMIT);
}
