// The interface's tooltip, in place of the browser's own (which stays after
// a click and lies wherever the pointer is, over the field next to it). It
// opens 300 ms after the pointer or the focus arrives, closes on a press and
// opens again only after the pointer has left; it sits above its control, or
// below when there is no room, inside the window, over any scrolling pane.
// No element of the interface carries a title attribute: every tip is one of these.
import { useCallback, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";

const GAP = 6;
const MARGIN = 4;

export interface TipAnchor {
  ref: (el: Element | null) => void;
  onPointerEnter: () => void;
  onPointerLeave: () => void;
  onPointerDown: () => void;
  onKeyDown: () => void;
  onFocus: () => void;
  onBlur: () => void;
}

// The box the tip is placed against: a wrapper that takes no box of its own
// stands for its first child.
function boxOf(el: Element): DOMRect {
  const own = el.getBoundingClientRect();
  if (own.width > 0 || own.height > 0 || !el.firstElementChild) return own;
  return el.firstElementChild.getBoundingClientRect();
}

// For an element that cannot sit inside a wrapper (a list row, a chart's
// shape): spread `anchor` on it and render `tip` anywhere inside the
// component. An empty or absent text shows nothing.
export function useTooltip(text: string | null | undefined): { anchor: TipAnchor; tip: ReactNode } {
  const [open, setOpen] = useState(false);
  const [place, setPlace] = useState<{ top: number; left: number } | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const pressed = useRef(false);
  const element = useRef<Element | null>(null);
  const tipRef = useRef<HTMLSpanElement>(null);
  const shown = open && !!text;
  const stop = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  };
  const enter = () => {
    if (pressed.current) return;
    stop();
    timer.current = setTimeout(() => setOpen(true), 300);
  };
  const leave = () => {
    stop();
    pressed.current = false;
    setOpen(false);
  };
  const press = () => {
    stop();
    pressed.current = true;
    setOpen(false);
  };
  const ref = useCallback((el: Element | null) => {
    element.current = el;
  }, []);
  useLayoutEffect(() => {
    if (!shown || !element.current || !tipRef.current) {
      setPlace(null);
      return;
    }
    const a = boxOf(element.current);
    const t = tipRef.current.getBoundingClientRect();
    const above = a.top - GAP - t.height;
    const top = above >= MARGIN ? above : a.bottom + GAP;
    const left = Math.max(MARGIN, Math.min(a.left, window.innerWidth - t.width - MARGIN));
    setPlace({ top, left });
  }, [shown, text]);
  useLayoutEffect(() => stop, []);
  const tip = shown
    ? createPortal(
        <span
          ref={tipRef}
          role="tooltip"
          className="lr-tooltip"
          style={place ? { top: place.top, left: place.left } : { top: 0, left: 0, visibility: "hidden" }}
        >
          {text}
        </span>,
        document.body,
      )
    : null;
  return {
    anchor: { ref, onPointerEnter: enter, onPointerLeave: leave, onPointerDown: press, onKeyDown: press, onFocus: enter, onBlur: leave },
    tip,
  };
}

// The tip of the control inside: the wrapper takes no box, so the control
// lays out as it would alone. `box` gives it one, for a control that may be
// disabled: a disabled button takes no pointer, so its box does.
export function Tooltip({ text, box, children }: { text: string | null | undefined; box?: boolean; children: ReactNode }) {
  const { anchor, tip } = useTooltip(text);
  return (
    <span className={box ? "lr-tooltip-box" : "lr-tooltip-anchor"} {...anchor}>
      {children}
      {tip}
    </span>
  );
}
