export type EventListener = (payload: unknown) => void;

// What carries commands and events between the page and the core: the shell's
// native channel inside the program, or the simulated core in a plain browser.
export interface BridgeTransport {
  readonly kind: 'native' | 'simulated';
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  // `name` is the full event name, e.g. "quorvel://tracker-state".
  listen(name: string, listener: EventListener): Promise<() => void>;
}
