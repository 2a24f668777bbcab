import type { PermissionsReport } from '../shared/api/types';

export type Gate = 'loading' | 'sign-in' | 'mfa-setup' | 'consent' | 'permissions' | null;

export interface GateInput {
  sessionStatus: 'starting' | 'signed-out' | 'mfa' | 'choose-organisation' | 'signed-in';
  enrolmentRequired: boolean;
  consentPending: boolean;
  consentGiven: boolean;
  permissions: PermissionsReport | null;
  permissionsOnboarded: boolean;
}

// Which screen must be shown before the user may use the rest; first match wins.
export function computeGate(input: GateInput): Gate {
  if (input.sessionStatus === 'starting') return 'loading';
  if (input.sessionStatus !== 'signed-in') return 'sign-in';
  if (input.enrolmentRequired) return 'mfa-setup';
  if (input.consentPending) return 'loading';
  if (!input.consentGiven) return 'consent';
  const report = input.permissions;
  if (
    report &&
    (!report.ready ||
      ((report.items.length > 0 || report.limitations.length > 0) && !input.permissionsOnboarded))
  ) {
    return 'permissions';
  }
  return null;
}
