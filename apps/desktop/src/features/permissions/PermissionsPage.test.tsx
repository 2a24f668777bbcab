import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { PermissionKind, PermissionsReport } from '../../shared/api/types';
import { Store } from '../../shared/lib/store';
import PermissionsPage from './PermissionsPage';

const wayland = (screenState: 'granted' | 'denied' | 'not-determined'): PermissionsReport => ({
  platform: 'LINUX',
  displayServer: 'wayland',
  items: [
    { kind: 'screen-recording', state: screenState, required: true },
    { kind: 'input-monitoring', state: 'denied', required: false },
  ],
  limitations: ['input-counts', 'active-window'],
  ready: screenState === 'granted',
  restartRequired: false,
  desktop: 'GNOME',
  capabilities: [
    { capability: 'screenshots', status: screenState === 'granted' ? 'available' : 'needs-permission', route: 'ScreenCast portal', nextStep: screenState === 'granted' ? null : 'Choose Allow… and share your screens again.' },
    { capability: 'input-counts', status: 'needs-permission', route: 'input devices', nextStep: 'Ask your administrator to add your account to the input group.' },
    { capability: 'active-window', status: 'impossible', route: null, nextStep: 'GNOME shows apps no other app’s window.' },
  ],
});

function setup(report: PermissionsReport) {
  const requested: PermissionKind[] = [];
  const store = new Store<PermissionsReport | null>(report);
  const services = {
    permissions: { report: store, refresh: async () => report },
    preferences: { update: async () => null },
    bridge: {
      requestPermission: async (kind: PermissionKind) => {
        requested.push(kind);
        return wayland('granted');
      },
      openPermissionSettings: async () => null,
    },
    session: { signOut: async () => {} },
  };
  render(<PermissionsPage services={services} />);
  return { requested, store };
}

describe('permissions page on Wayland', () => {
  it('asks for screen sharing again after a refusal and lists each capability with its next step', async () => {
    const { requested, store } = setup(wayland('denied'));
    // only the required item is asked for; input counts appear as a capability
    expect(screen.queryByTestId('permission-input-monitoring')).toBeNull();
    expect(screen.getByTestId('permission-screen-recording').textContent).toContain('Screen sharing');
    expect(screen.getByText('On GNOME (Wayland)')).toBeTruthy();
    expect(screen.getByTestId('capability-active-window').textContent).toContain('Not available');
    expect(screen.getByTestId('capability-input-counts').textContent).toContain('input group');
    expect(screen.getByText('Tracking is blocked')).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Allow Screen sharing' })));
    expect(requested).toEqual(['screen-recording']);
    expect(store.get()?.ready).toBe(true);
    expect(screen.queryByText('Tracking is blocked')).toBeNull();
    expect(screen.getByTestId('capability-screenshots').textContent).toContain('Works');
  });
});
