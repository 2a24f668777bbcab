import { useCallback, useLayoutEffect, useState, type RefObject } from 'react';

type Focusable = HTMLInputElement | HTMLSelectElement | HTMLButtonElement | HTMLTextAreaElement;

// Moves focus to a field once it can take it. A field is disabled while its form is
// busy, and focus() on a disabled field silently drops focus to the page body; so
// the request waits for the render in which the field is enabled again.
export function useFocusRequest(): (target: RefObject<Focusable | null>) => void {
  const [target, setTarget] = useState<{ ref: RefObject<Focusable | null> } | null>(null);
  useLayoutEffect(() => {
    const element = target?.ref.current;
    if (!element || element.disabled) return;
    element.focus();
    setTarget(null);
  });
  return useCallback((ref) => setTarget({ ref }), []);
}
