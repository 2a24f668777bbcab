// The one place that knows how the desktop shell exposes the core to the page.
// The shell registers a script message handler "ipc" whose replies resolve the
// returned promise, and delivers events by calling window.__quorvel.emit.

import type { BridgeTransport, EventListener } from './transport';

interface NativeIpc {
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<unknown>;
}

interface QuorvelGlobal {
  emit(name: string, payload: unknown): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { ipc?: NativeIpc } };
    __quorvel?: QuorvelGlobal;
  }
}

function nativeIpc(): NativeIpc | null {
  if (typeof window === 'undefined') return null;
  const ipc = window.webkit?.messageHandlers?.ipc;
  return ipc && typeof ipc.postMessage === 'function' ? ipc : null;
}

export function findNativeTransport(): BridgeTransport | null {
  const ipc = nativeIpc();
  if (!ipc) return null;
  const listeners = new Map<string, Set<EventListener>>();
  window.__quorvel = {
    emit(name, payload) {
      for (const listener of [...(listeners.get(name) ?? [])]) {
        try {
          listener(payload);
        } catch (error) {
          console.error('event handler failed', name, error);
        }
      }
    },
  };
  return {
    kind: 'native',
    invoke: (cmd, args) => ipc.postMessage({ cmd, args }),
    listen(name, listener) {
      let set = listeners.get(name);
      if (!set) listeners.set(name, (set = new Set()));
      set.add(listener);
      return Promise.resolve(() => {
        set.delete(listener);
      });
    },
  };
}
