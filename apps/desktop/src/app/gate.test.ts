import { describe, expect, it } from 'vitest';
import type { PermissionsReport } from '../shared/api/types';
import { computeGate, type GateInput } from './gate';
import { gateTarget } from './routes';

const readyLinux: PermissionsReport = {
  platform: 'LINUX',
  displayServer: 'x11',
  items: [],
  limitations: [],
  ready: true,
  restartRequired: false,
};
const withOptional: PermissionsReport = {
  ...readyLinux,
  platform: 'MACOS',
  displayServer: null,
  items: [{ kind: 'input-monitoring', state: 'denied', required: false }],
};
const notReady: PermissionsReport = {
  ...withOptional,
  items: [{ kind: 'screen-recording', state: 'denied', required: true }],
  ready: false,
};

const base: GateInput = {
  sessionStatus: 'signed-in',
  enrolmentRequired: false,
  consentPending: false,
  consentGiven: true,
  permissions: readyLinux,
  permissionsOnboarded: false,
};

describe('computeGate', () => {
  it.each<[string, Partial<GateInput>, ReturnType<typeof computeGate>]>([
    ['starting', { sessionStatus: 'starting', enrolmentRequired: true }, 'loading'],
    ['signed out', { sessionStatus: 'signed-out' }, 'sign-in'],
    ['two-factor step', { sessionStatus: 'mfa' }, 'sign-in'],
    ['organisation step', { sessionStatus: 'choose-organisation' }, 'sign-in'],
    ['must enrol, before consent', { enrolmentRequired: true, consentGiven: false }, 'mfa-setup'],
    ['consent loading, none known', { consentPending: true, consentGiven: false }, 'loading'],
    ['no consent', { consentGiven: false }, 'consent'],
    ['no report yet', { permissions: null }, null],
    ['permissions not ready', { permissions: notReady, permissionsOnboarded: true }, 'permissions'],
    ['optional item, not onboarded', { permissions: withOptional }, 'permissions'],
    ['optional item, onboarded', { permissions: withOptional, permissionsOnboarded: true }, null],
    ['wayland limitation, not onboarded', { permissions: { ...readyLinux, limitations: ['input-counts'] } }, 'permissions'],
    ['everything in place', {}, null],
  ])('%s', (_name, change, expected) => {
    expect(computeGate({ ...base, ...change })).toBe(expected);
  });
});

describe('gateTarget', () => {
  it.each<[ReturnType<typeof computeGate>, string, string | null]>([
    ['sign-in', 'main', 'sign-in'],
    ['sign-in', 'sign-in', null],
    [null, '', 'main'],
    [null, 'consent', 'main'],
    [null, 'permissions', 'main'],
    [null, 'settings', null],
    ['consent', 'settings', 'consent'],
  ])('gate %s at "%s" → %s', (gate, path, expected) => {
    expect(gateTarget(gate, path)).toBe(expected);
  });
});
