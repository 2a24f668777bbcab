import { describe, expect, it } from 'vitest';
import { barPercent, countdownAnnouncement, countdownText, durationText, initialsOf, lastStopText } from './format';

describe('countdownText', () => {
  const now = 1_700_000_000_000;
  it.each([
    [59_200, '1:00'],
    [61_000, '1:01'],
    [60_000, '1:00'],
    [1, '0:01'],
    [0, '0:00'],
    [-5_000, '0:00'],
    [600_000, '10:00'],
  ])('%i ms ahead shows %s', (ahead, text) => {
    expect(countdownText(now + ahead, now)).toBe(text);
  });
});

describe('countdownAnnouncement', () => {
  const now = 1_700_000_000_000;
  it.each([
    [600_000, 'Next capture within 10 minutes'],
    [540_001, 'Next capture within 10 minutes'],
    [540_000, 'Next capture within 9 minutes'],
    [61_000, 'Next capture within 2 minutes'],
    [60_000, 'Next capture within 1 minute'],
    [1, 'Next capture within 1 minute'],
    [-5_000, 'Next capture within 1 minute'],
  ])('%i ms ahead reads %s', (ahead, text) => {
    expect(countdownAnnouncement(now + ahead, now)).toBe(text);
  });

  it('changes once a minute while the countdown ticks every second', () => {
    const texts: string[] = [];
    for (let ahead = 600_000; ahead > 0; ahead -= 1_000) texts.push(countdownAnnouncement(now + ahead, now));
    const changes = texts.filter((text, i) => i > 0 && text !== texts[i - 1]).length;
    expect(changes).toBe(9);
  });
});

describe('initialsOf', () => {
  it.each([
    ['Mia Member', 'MM'],
    ['  anna maria  van der berg ', 'AB'],
    ['Cher', 'C'],
    ['', '?'],
    [null, '?'],
    ['   ', '?'],
    ['Émile Zola', 'ÉZ'],
  ])('%s → %s', (name, initials) => {
    expect(initialsOf(name)).toBe(initials);
  });
});

describe('barPercent', () => {
  it.each([
    [42.4, 42],
    [250, 100],
    [0, 0],
    [-3, 0],
    [Number.NaN, 0],
    [null, 0],
  ])('%s → %i', (count, width) => {
    expect(barPercent(count)).toBe(width);
  });
});

describe('durationText', () => {
  it.each([
    [0, '0 min'],
    [59.9, '59 min'],
    [60, '1 h'],
    [72, '1 h 12 min'],
    [-5, '0 min'],
  ])('%s minutes → %s', (minutes, text) => {
    expect(durationText(minutes)).toBe(text);
  });
});

describe('lastStopText', () => {
  // local times, whatever the machine's zone
  const at = (day: number, hour: number, minute: number) => new Date(2026, 11, day, hour, minute).getTime();
  const now = at(14, 9, 30);
  const time = (ms: number) => new Date(ms).toLocaleTimeString([], { hour: 'numeric', minute: '2-digit' });
  it.each([
    [{ reason: 'quit', startedAt: at(14, 8, 0), stoppedAt: at(14, 9, 12) }, 'today', 'Quorvel was closed. It had run for 1 h 12 min.'],
    [{ reason: 'sign-out', startedAt: at(13, 17, 0), stoppedAt: at(13, 17, 45) }, 'yesterday', 'You signed out. It had run for 45 min.'],
    [{ reason: 'account-change', startedAt: at(14, 9, 0), stoppedAt: at(14, 9, 0) + 59_000 }, 'today', 'Another account signed in on this computer. It had run for less than a minute.'],
    [{ reason: 'captures-refused', startedAt: at(13, 23, 50), stoppedAt: at(14, 0, 5) }, 'today', "Quorvel refused the task's captures. It had run for 15 min."],
    [
      { reason: 'ended', startedAt: at(10, 8, 0), stoppedAt: at(10, 10, 0) },
      new Date(at(10, 10, 0)).toLocaleDateString([], { weekday: 'short', day: 'numeric', month: 'short' }),
      "Quorvel ended without stopping it: it was closed by force or the computer went off. The time is its last capture's. It had run for 2 h.",
    ],
  ] as const)('%o', (stop, day, text) => {
    expect(lastStopText(stop, now)).toEqual({ title: `Tracking stopped ${day} at ${time(stop.stoppedAt)}`, text });
  });
});
