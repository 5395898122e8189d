// The page image of an OCR candidate with the region to recognise drawn on
// it: drag to draw, drag inside to move, corner handles to resize, arrow
// keys to nudge. The image comes through the asset scope only.
import { useRef, useState, type KeyboardEvent, type PointerEvent } from "react";
import { fileSrc } from "../../frame/bridge";
import type { OcrRegion } from "../../frame/wire";
import { useT } from "../../texts/react";
import { arrowStep, drawn, isWhole, moved, resized, WHOLE, type Corner } from "./region";

type Drag =
  | { kind: "draw"; x: number; y: number }
  | { kind: "move"; x: number; y: number; from: OcrRegion }
  | { kind: "resize"; corner: Corner };

const CORNERS: Corner[] = ["nw", "ne", "sw", "se"];

export function RegionEditor({
  path,
  region,
  onChange,
  disabled,
}: {
  path: string;
  region: OcrRegion;
  onChange: (r: OcrRegion) => void;
  disabled?: boolean;
}) {
  const t = useT("import");
  const box = useRef<HTMLDivElement>(null);
  const drag = useRef<Drag | null>(null);
  const [state, setState] = useState<"loading" | "ready" | "failed">("loading");
  const [attempt, setAttempt] = useState(0);
  let src: string | null = null;
  try {
    src = fileSrc(path) + (attempt ? `${fileSrc(path).includes("?") ? "&" : "?"}retry=${attempt}` : "");
  } catch {
    src = null;
  }

  const point = (e: PointerEvent) => {
    const b = box.current!.getBoundingClientRect();
    return { x: Math.min(1, Math.max(0, (e.clientX - b.left) / b.width)), y: Math.min(1, Math.max(0, (e.clientY - b.top) / b.height)) };
  };
  const down = (e: PointerEvent<HTMLDivElement>) => {
    if (disabled || state !== "ready") return;
    const p = point(e);
    const handle = (e.target as HTMLElement).dataset.corner as Corner | undefined;
    const inside = p.x >= region.x && p.x <= region.x + region.width && p.y >= region.y && p.y <= region.y + region.height;
    if (handle) drag.current = { kind: "resize", corner: handle };
    else if (inside && !isWhole(region)) drag.current = { kind: "move", x: p.x, y: p.y, from: region };
    else drag.current = { kind: "draw", x: p.x, y: p.y };
    box.current?.setPointerCapture?.(e.pointerId);
    e.preventDefault();
  };
  const motion = (e: PointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d) return;
    const p = point(e);
    if (d.kind === "draw") onChange(drawn(d.x, d.y, p.x, p.y));
    else if (d.kind === "move") onChange(moved(d.from, p.x - d.x, p.y - d.y));
    else onChange(resized(region, d.corner, p.x, p.y));
  };
  const up = () => {
    drag.current = null;
  };
  const key = (e: KeyboardEvent<HTMLDivElement>) => {
    const s = arrowStep(e.shiftKey);
    const by: Record<string, [number, number]> = { ArrowLeft: [-s, 0], ArrowRight: [s, 0], ArrowUp: [0, -s], ArrowDown: [0, s] };
    const d = by[e.key];
    if (!d || disabled) return;
    e.preventDefault();
    e.stopPropagation();
    onChange(moved(region, d[0], d[1]));
  };

  const pct = (v: number) => `${v * 100}%`;
  return (
    <div className="lr-region">
      {state === "loading" && <p className="lr-muted">{t("review.imageLoading")}</p>}
      {state === "failed" || src === null ? (
        <div role="alert" className="lr-region-failed">
          <p>{t("review.imageFailed")}</p>
          <button
            type="button"
            className="lr-button"
            onClick={() => {
              setState("loading");
              setAttempt((n) => n + 1);
            }}
          >
            {t("review.imageRetry")}
          </button>
        </div>
      ) : (
        <div
          ref={box}
          className="lr-region-box"
          onPointerDown={down}
          onPointerMove={motion}
          onPointerUp={up}
          onPointerCancel={up}
          data-ready={state === "ready" || undefined}
        >
          <img src={src} alt={t("review.image")} draggable={false} onLoad={() => setState("ready")} onError={() => setState("failed")} />
          {state === "ready" && (
            <div
              className="lr-region-rect"
              role="group"
              tabIndex={0}
              aria-label={t("review.region")}
              data-region={JSON.stringify(region)}
              onKeyDown={key}
              style={{ left: pct(region.x), top: pct(region.y), width: pct(region.width), height: pct(region.height) }}
            >
              {CORNERS.map((c) => (
                <span
                  key={c}
                  className="lr-region-handle"
                  data-corner={c}
                  role="button"
                  aria-label={t("review.corner", { corner: t("review.corners." + c) })}
                />
              ))}
            </div>
          )}
        </div>
      )}
      <button type="button" className="lr-button lr-button-small" disabled={disabled || isWhole(region)} onClick={() => onChange(WHOLE)}>
        {t("review.resetRegion")}
      </button>
    </div>
  );
}
