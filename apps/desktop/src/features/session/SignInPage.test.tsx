import { act, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import { PreferencesService } from '../../shared/api/preferences';
import { readSimulationOptions, SimulatedCore } from '../../shared/api/simulated-bridge';
import { TrackerBridge } from '../../shared/api/tracker-bridge';
import { WebApiClient } from '../../shared/api/web-api-client';
import SignInPage from './SignInPage';
import { SessionService } from './session-service';

function renderPage(answer: (path: string, body: Record<string, unknown>) => Response) {
  const sent: { path: string; body: Record<string, unknown> }[] = [];
  const bridge = new TrackerBridge(new SimulatedCore(readSimulationOptions('')));
  const api = new WebApiClient('http://127.0.0.1:1/api/v1', async (url, init) => {
    const path = new URL(url).pathname.replace('/api/v1', '');
    const body = JSON.parse(String(init.body)) as Record<string, unknown>;
    sent.push({ path, body });
    return answer(path, body);
  });
  const preferences = new PreferencesService(bridge);
  const session = new SessionService({
    bridge,
    api,
    preferences,
    device: () => ({ installId: 'i', platform: 'LINUX', osVersion: 'Debian', appVersion: '2.0.4', hostname: 'h' }),
  });
  session.store.set({ ...session.state, status: 'signed-out' });
  render(<SignInPage session={session} preferences={preferences} version="2.0.4" environmentName="development" forgotPasswordUrl="https://example.com/forgot-password" openExternal={() => {}} />);
  return { sent, session };
}

const reply = (status: number, body: unknown) => new Response(JSON.stringify(body), { status });

describe('SignInPage', () => {
  it('checks the form before sending anything', async () => {
    const user = userEvent.setup();
    const { sent } = renderPage(() => reply(500, {}));
    expect(screen.getByText('Version 2.0.4 · development')).toBeTruthy();
    await user.click(screen.getByRole('button', { name: 'Sign in' }));
    expect(screen.getByText('Enter your email address.')).toBeTruthy();
    expect(screen.getByText('Enter your password.')).toBeTruthy();
    expect(screen.getByLabelText('Email')).toBe(document.activeElement);
    await user.type(screen.getByLabelText('Email'), 'a@b');
    await user.click(screen.getByRole('button', { name: 'Sign in' }));
    expect(screen.getByText('Enter a valid email address, like name@example.com.')).toBeTruthy();
    expect(sent).toHaveLength(0);
  });

  it('walks the two-factor panel: code without blanks, recovery mode, back', async () => {
    const user = userEvent.setup();
    const { sent, session } = renderPage((path) =>
      path === '/auth/desktop/login'
        ? reply(200, { data: { status: 'mfa_required', challengeId: 'ch-1' } })
        : reply(429, { error: { code: 'TOO_MANY_ATTEMPTS', message: 'slow' } }),
    );
    await user.type(screen.getByLabelText('Email'), 'ann@example.com');
    await user.type(screen.getByLabelText('Password'), 'secret-pw');
    await user.click(screen.getByRole('button', { name: 'Sign in' }));
    await screen.findByRole('heading', { name: 'Two-step verification' });

    const code = screen.getByLabelText('Authentication code') as HTMLInputElement;
    expect(code.maxLength).toBe(7);
    expect(code.inputMode).toBe('numeric');
    await user.click(screen.getByRole('button', { name: 'Verify' }));
    expect(screen.getByText('Enter the 6-digit code.')).toBeTruthy();
    await user.type(code, '123 456');
    await user.click(screen.getByRole('button', { name: 'Verify' }));
    await screen.findByText('Too many attempts. Wait a few minutes and try again.');
    expect(sent.at(-1)).toEqual({ path: '/auth/desktop/login/mfa', body: { challengeId: 'ch-1', code: '123456' } });
    expect((screen.getByLabelText('Authentication code') as HTMLInputElement).value).toBe('');

    await user.click(screen.getByRole('button', { name: 'Use a recovery code' }));
    expect(screen.getByText('Enter one of your recovery codes. Each code works once.')).toBeTruthy();
    expect((screen.getByLabelText('Recovery code') as HTMLInputElement).maxLength).toBe(24);
    await user.type(screen.getByLabelText('Recovery code'), '  abcd-efgh ');
    await user.click(screen.getByRole('button', { name: 'Verify' }));
    await act(async () => {});
    expect(sent.at(-1)?.body).toEqual({ challengeId: 'ch-1', recoveryCode: 'abcd-efgh' });

    await user.click(screen.getByRole('button', { name: 'Back' }));
    expect(session.state.status).toBe('signed-out');
    expect(screen.getByRole('heading', { name: 'Sign in' })).toBeTruthy();
  });
});
