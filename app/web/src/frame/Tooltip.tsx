// A tooltip that opens 300 ms after the pointer or the focus arrives, in
// place of the browser's own (which stays after a click and lies wherever
// the pointer is). It closes on a press and opens again only after the
// pointer has left; it sits above its control, or below when there is no
// room, inside the window, over any scrolling pane.
import { useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";

const GAP = 6;
const MARGIN = 4;

export function Tooltip({ text, children }: { text: string; children: ReactNode }) {
  const [open, setOpen] = useState(false);
  const [place, setPlace] = useState<{ top: number; left: number } | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const pressed = useRef(false);
  const anchor = useRef<HTMLSpanElement>(null);
  const tip = useRef<HTMLSpanElement>(null);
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
  useLayoutEffect(() => {
    if (!open || !anchor.current || !tip.current) {
      setPlace(null);
      return;
    }
    const a = anchor.current.getBoundingClientRect();
    const t = tip.current.getBoundingClientRect();
    const above = a.top - GAP - t.height;
    const top = above >= MARGIN ? above : a.bottom + GAP;
    const left = Math.max(MARGIN, Math.min(a.left, window.innerWidth - t.width - MARGIN));
    setPlace({ top, left });
  }, [open, text]);
  useLayoutEffect(() => stop, []);
  return (
    <span
      ref={anchor}
      className="lr-tooltip-anchor"
      onPointerEnter={enter}
      onPointerLeave={leave}
      onPointerDown={press}
      onKeyDown={press}
      onFocus={enter}
      onBlur={leave}
    >
      {children}
      {open &&
        createPortal(
          <span
            ref={tip}
            role="tooltip"
            className="lr-tooltip"
            style={place ? { top: place.top, left: place.left } : { top: 0, left: 0, visibility: "hidden" }}
          >
            {text}
          </span>,
          document.body,
        )}
    </span>
  );
}
