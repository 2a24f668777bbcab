import { afterEach, describe, expect, it } from 'vitest';
import { findNativeTransport } from './native';

// A stand-in for the shell's relay: it answers the probe and each invocation as the shell's
// script does, after another caller's answer that the page must not take for its own.
function installRelay(answer: (message: { cmd: string; args: unknown }) => { value?: unknown; error?: string }) {
  const probe = () => document.dispatchEvent(new CustomEvent('quorvel-bridge-present'));
  const invoke = (event: Event) => {
    const request = JSON.parse((event as CustomEvent<string>).detail) as { id: number; message: { cmd: string; args: unknown } };
    const reply = (detail: unknown) => document.dispatchEvent(new CustomEvent('quorvel-answer', { detail: JSON.stringify(detail) }));
    setTimeout(() => {
      reply({ id: 'someone-else', value: 'not yours' });
      reply({ id: request.id, ...answer(request.message) });
    }, 0);
  };
  document.addEventListener('quorvel-bridge-probe', probe);
  document.addEventListener('quorvel-invoke', invoke);
  return () => {
    document.removeEventListener('quorvel-bridge-probe', probe);
    document.removeEventListener('quorvel-invoke', invoke);
  };
}

let removeRelay: () => void = () => {};
afterEach(() => removeRelay());

describe('the native transport', () => {
  it('is absent without the shell relay', () => {
    expect(findNativeTransport()).toBeNull();
  });

  it('carries commands through the relay and gives each caller its own answer', async () => {
    removeRelay = installRelay(({ cmd, args }) =>
      cmd === 'tracker_start' ? { error: '{"code":"INVALID_ARGUMENT","message":"`request` is required"}' } : { value: { cmd, args } },
    );
    const transport = findNativeTransport();
    expect(transport?.kind).toBe('native');
    const [info, prefs] = await Promise.all([
      transport!.invoke('app_info', {}),
      transport!.invoke('preferences_update', { patch: { minimizeToTray: false } }),
    ]);
    expect(info).toEqual({ cmd: 'app_info', args: {} });
    expect(prefs).toEqual({ cmd: 'preferences_update', args: { patch: { minimizeToTray: false } } });
    await expect(transport!.invoke('tracker_start', {})).rejects.toThrow('"code":"INVALID_ARGUMENT"');
  });
});
