import { useCallback, useEffect, useRef, useState } from 'react';

// The busy/try/finally pattern of every button that waits for the core or the
// server: marks the control busy, runs the work, reports a failure, and always
// clears the mark (unless the component is gone by then).
export function useBusy(): [boolean, <T>(work: () => Promise<T>, onFailure?: (error: unknown) => void) => Promise<T | undefined>] {
  const [busy, setBusy] = useState(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  const run = useCallback(async <T,>(work: () => Promise<T>, onFailure?: (error: unknown) => void) => {
    setBusy(true);
    try {
      return await work();
    } catch (error) {
      if (!onFailure) throw error;
      if (mounted.current) onFailure(error);
      return undefined;
    } finally {
      if (mounted.current) setBusy(false);
    }
  }, []);
  return [busy, run];
}
