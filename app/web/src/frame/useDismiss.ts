// A panel that is open closes on Escape (through the chain) and on a press
// outside the element `inside` refers to.
import { useEffect, type RefObject } from "react";
import { registerEscape } from "./escape";

export function useDismiss(open: boolean, inside: RefObject<HTMLElement | null>, close: () => void): void {
  useEffect(() => {
    if (!open) return;
    const unregister = registerEscape(close);
    const outside = (e: PointerEvent) => {
      if (inside.current && !inside.current.contains(e.target as Node)) close();
    };
    document.addEventListener("pointerdown", outside);
    return () => {
      unregister();
      document.removeEventListener("pointerdown", outside);
    };
    // `close` only sets state; the panel's open state decides the effect.
  }, [open]);
}
