// A modal dialog of the library screens: Escape and a press on the backdrop
// close it unless `locked`.
import { useEffect, useId, type ReactNode } from "react";
import { registerEscape } from "../../frame/escape";

export function Dialog({
  title,
  description,
  locked = false,
  onClose,
  children,
  width = 440,
}: {
  title: string;
  description?: string;
  locked?: boolean;
  onClose: () => void;
  children: ReactNode;
  width?: number;
}) {
  const id = useId();
  useEffect(() => registerEscape(() => !locked && onClose()), [locked, onClose]);
  return (
    <div className="lr-modal-backdrop" onPointerDown={(e) => e.target === e.currentTarget && !locked && onClose()}>
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby={id + "t"}
        aria-describedby={description ? id + "d" : undefined}
        className="lr-modal"
        style={{ width }}
      >
        <h2 id={id + "t"}>{title}</h2>
        {description && (
          <p id={id + "d"} className="lr-muted">
            {description}
          </p>
        )}
        {children}
      </div>
    </div>
  );
}
