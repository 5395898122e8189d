// A sheet that slides over the workspace from one side; Escape or a press
// outside closes it.
import { useEffect, useRef, type ReactNode } from "react";
import { registerEscape } from "./escape";

export function Sheet({
  side,
  title,
  width,
  onClose,
  children,
}: {
  side: "left" | "right";
  title: string;
  width: number;
  onClose: () => void;
  children: ReactNode;
}) {
  const panel = useRef<HTMLDivElement>(null);
  useEffect(() => registerEscape(onClose), [onClose]);
  return (
    <div
      className="lr-sheet-backdrop"
      onPointerDown={(e) => {
        if (panel.current && !panel.current.contains(e.target as Node)) onClose();
      }}
    >
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        className={`lr-sheet lr-sheet-${side}`}
        style={{ width }}
      >
        {children}
      </div>
    </div>
  );
}
