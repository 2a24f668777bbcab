// The one place that knows how the desktop shell exposes the core to the page.
// The shell puts a relay of its own into the top frame of its page (and no other frame):
// the page hands it {id, message: {cmd, args}} as JSON text in a "quorvel-invoke" event
// and gets {id, value} or {id, error} back in a "quorvel-answer" event. Events from the
// core arrive by a call of window.__quorvel.emit.

import type { BridgeTransport, EventListener } from './transport';

interface QuorvelGlobal {
  emit(name: string, payload: unknown): void;
}

declare global {
  interface Window {
    __quorvel?: QuorvelGlobal;
  }
}

const INVOKE = 'quorvel-invoke';
const ANSWER = 'quorvel-answer';
const PROBE = 'quorvel-bridge-probe';
const PRESENT = 'quorvel-bridge-present';

interface Answer {
  id?: unknown;
  value?: unknown;
  error?: unknown;
}

interface Waiting {
  resolve(value: unknown): void;
  reject(error: Error): void;
}

// The relay answers the probe at once, within the dispatch.
function relayPresent(): boolean {
  if (typeof document === 'undefined') return false;
  let present = false;
  const mark = () => {
    present = true;
  };
  document.addEventListener(PRESENT, mark);
  document.dispatchEvent(new CustomEvent(PROBE));
  document.removeEventListener(PRESENT, mark);
  return present;
}

export function findNativeTransport(): BridgeTransport | null {
  if (!relayPresent()) return null;
  const waiting = new Map<number, Waiting>();
  let lastId = 0;
  document.addEventListener(ANSWER, (event) => {
    const detail = (event as CustomEvent<unknown>).detail;
    if (typeof detail !== 'string') return;
    let answer: Answer;
    try {
      answer = JSON.parse(detail) as Answer;
    } catch {
      return;
    }
    if (typeof answer.id !== 'number') return;
    const caller = waiting.get(answer.id);
    if (!caller) return;
    waiting.delete(answer.id);
    // a refusal or the core's error: WebKit's reply text, as the errors module reads it
    if (typeof answer.error === 'string') caller.reject(new Error(answer.error));
    else caller.resolve(answer.value ?? null);
  });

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
    invoke: (cmd, args) =>
      new Promise((resolve, reject) => {
        const id = ++lastId;
        waiting.set(id, { resolve, reject });
        document.dispatchEvent(new CustomEvent(INVOKE, { detail: JSON.stringify({ id, message: { cmd, args } }) }));
      }),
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
