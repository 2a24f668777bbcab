import { describe, expect, it } from 'vitest';
import { compareVersions } from './version';

describe('compareVersions', () => {
  it.each([
    ['2.0.4', '2.0.10', -1],
    ['2.1.0-beta.2', '2.1.0', -1],
    ['2.1.0-beta.2', '2.1.0-beta.1', 1],
    ['v2.0', '2.0.0', 0],
    [' V2.0.4+build.7 ', '2.0.4', 0],
    ['2.0.4', '2.0.4-rc.1', 1],
    ['2.0', '2.0.1', -1],
    ['2.x.1', '2.0.1', 0],
    ['1.0.0-alpha', '1.0.0-alpha.1', -1],
    ['1.0.0-alpha.1', '1.0.0-alpha.beta', -1],
    ['1.0.0-beta.11', '1.0.0-beta.2', 1],
    ['1.0.0-rc.1', '1.0.0-beta.11', 1],
    ['10.0.0', '9.9.9', 1],
  ])('%s against %s → %i', (a, b, expected) => {
    expect(compareVersions(a, b)).toBe(expected);
    expect(compareVersions(b, a)).toBe(-expected || 0);
  });
});
