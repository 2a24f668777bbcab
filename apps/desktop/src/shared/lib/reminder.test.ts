import { describe, expect, it } from 'vitest';
import { reminderPreference } from './reminder';

describe('reminderPreference', () => {
  it.each([
    [15, 15, null],
    [30, 15, 30],
    [0, 15, 0],
    [60, null, 60],
    [60, undefined, 60],
    [0, 0, null],
  ] as const)('choosing %s with the organisation at %s stores %s', (chosen, org, stored) => {
    expect(reminderPreference(chosen, org)).toBe(stored);
  });
});
