// A full-screen drawing board over one question, for explaining it. Nothing
// drawn here is kept.
import { useCallback, useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { registerEscape } from "../../frame/escape";
import { useLibrary } from "../../frame/library";
import { useT } from "../../texts/react";
import { QuestionDisplay } from "../question/Display";
import type { QuestionRecord } from "../question/record";
import { EMPTY, add, elementId, redo, undo, zoomAt, type Element as Ink, type History, type Point, type View } from "./history";
import { useWorkspace } from "../../frame/store";
import { chooseWhiteboardQuestion, useWhiteboardQuestion } from "./open";
import { Tooltip } from "../../frame/Tooltip";

type Tool = "pen" | "rect" | "ellipse" | "line" | "text" | "pan";
const TOOLS: Tool[] = ["pen", "rect", "ellipse", "line", "text", "pan"];
export const COLOURS = ["#1f2937", "#dc2626", "#2563eb", "#16a34a", "#d97706"];
const STROKE = 2;
const TEXT_SIZE = 16;

function Drawn({ e }: { e: Ink }) {
  if (e.kind === "text")
    return (
      <text data-element="text" x={e.at.x} y={e.at.y} fill={e.colour} fontSize={e.size} dominantBaseline="hanging">
        {e.text}
      </text>
    );
  const common = { "data-element": e.kind, stroke: e.colour, strokeWidth: e.width, fill: "none" };
  if (e.kind === "stroke")
    return <polyline {...common} strokeLinecap="round" strokeLinejoin="round" points={e.points.map((p) => `${p.x},${p.y}`).join(" ")} />;
  const { from, to } = e;
  if (e.kind === "line") return <line {...common} x1={from.x} y1={from.y} x2={to.x} y2={to.y} />;
  if (e.kind === "rect")
    return <rect {...common} x={Math.min(from.x, to.x)} y={Math.min(from.y, to.y)} width={Math.abs(to.x - from.x)} height={Math.abs(to.y - from.y)} />;
  return (
    <ellipse {...common} cx={(from.x + to.x) / 2} cy={(from.y + to.y) / 2} rx={Math.abs(to.x - from.x) / 2} ry={Math.abs(to.y - from.y) / 2} />
  );
}

export function Whiteboard({ record, library, onClose }: { record: QuestionRecord; library: string | null; onClose: () => void }) {
  const t = useT("editor");
  const [tool, setTool] = useState<Tool>("pen");
  const [colour, setColour] = useState(COLOURS[0]);
  const [history, setHistory] = useState<History>(EMPTY);
  const [drawing, setDrawing] = useState<Ink | null>(null);
  const [view, setView] = useState<View>({ x: 24, y: 24, scale: 1 });
  const [typing, setTyping] = useState<{ at: Point; text: string } | null>(null);
  const board = useRef<HTMLDivElement>(null);
  const pan = useRef<{ from: Point; view: View } | null>(null);
  const viewRef = useRef(view);
  viewRef.current = view;
  const typingRef = useRef(typing);
  typingRef.current = typing;

  useEffect(
    () =>
      registerEscape(() => {
        if (typingRef.current) setTyping(null);
        else onClose();
      }),
    [onClose],
  );

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || typingRef.current) return;
      const k = e.key.toLowerCase();
      if (k === "z") {
        e.preventDefault();
        setHistory((h) => (e.shiftKey ? redo(h) : undo(h)));
      } else if (k === "y") {
        e.preventDefault();
        setHistory(redo);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  // The wheel zooms only with Ctrl; the listener must be able to stop the page zooming.
  useEffect(() => {
    const el = board.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      if (!e.ctrlKey) return;
      e.preventDefault();
      const r = el.getBoundingClientRect();
      setView((v) => zoomAt(v, Math.exp(-e.deltaY * 0.002), { x: e.clientX - r.left, y: e.clientY - r.top }));
    };
    el.addEventListener("wheel", onWheel, { passive: false });
    return () => el.removeEventListener("wheel", onWheel);
  }, []);

  const toBoard = (e: { clientX: number; clientY: number }): Point => {
    const r = board.current!.getBoundingClientRect();
    const v = viewRef.current;
    return { x: (e.clientX - r.left - v.x) / v.scale, y: (e.clientY - r.top - v.y) / v.scale };
  };

  const commitText = () => {
    if (typing) setHistory((h) => add(h, { id: elementId(), kind: "text", at: typing.at, text: typing.text, colour, size: TEXT_SIZE }));
    setTyping(null);
  };

  const down = (e: ReactPointerEvent) => {
    if (e.button !== 0) return;
    if (typing) return commitText();
    const p = toBoard(e);
    (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
    if (tool === "pan") pan.current = { from: { x: e.clientX, y: e.clientY }, view: viewRef.current };
    else if (tool === "text") setTyping({ at: p, text: "" });
    else if (tool === "pen") setDrawing({ id: elementId(), kind: "stroke", points: [p], colour, width: STROKE });
    else setDrawing({ id: elementId(), kind: tool, from: p, to: p, colour, width: STROKE });
  };
  const move = (e: ReactPointerEvent) => {
    if (pan.current) {
      const { from, view: v } = pan.current;
      setView({ ...v, x: v.x + e.clientX - from.x, y: v.y + e.clientY - from.y });
      return;
    }
    if (!drawing) return;
    const p = toBoard(e);
    setDrawing((d) => (!d ? d : d.kind === "stroke" ? { ...d, points: [...d.points, p] } : d.kind === "text" ? d : { ...d, to: p }));
  };
  const up = () => {
    pan.current = null;
    if (drawing) setHistory((h) => add(h, drawing));
    setDrawing(null);
  };

  const stem = record.stem.replace(/\s+/g, " ").trim();
  return (
    <div className="lr-whiteboard" role="dialog" aria-modal="true" aria-label={t("whiteboard.title")}>
      <header className="lr-wb-head">
        <h2>{t("whiteboard.title")}</h2>
        <Tooltip text={stem}>
          <span className="lr-wb-summary lr-muted" aria-label={t("whiteboard.summary")}>
            {stem.slice(0, 80)}
          </span>
        </Tooltip>
        <div role="toolbar" aria-label={t("whiteboard.tools")} className="lr-wb-tools">
          {TOOLS.map((k) => (
            <button key={k} type="button" className="lr-tool-button" aria-pressed={tool === k} onClick={() => setTool(k)}>
              {t("whiteboard." + k)}
            </button>
          ))}
        </div>
        <div role="radiogroup" aria-label={t("whiteboard.colours")} className="lr-wb-colours">
          {COLOURS.map((c) => (
            <button
              key={c}
              type="button"
              role="radio"
              aria-checked={colour === c}
              aria-label={t("whiteboard.colour", { colour: c })}
              className="lr-wb-colour"
              style={{ background: c }}
              onClick={() => setColour(c)}
            />
          ))}
        </div>
        <button type="button" className="lr-tool-button" disabled={!history.past.length} onClick={() => setHistory(undo)}>
          {t("whiteboard.undo")}
        </button>
        <button type="button" className="lr-tool-button" disabled={!history.future.length} onClick={() => setHistory(redo)}>
          {t("whiteboard.redo")}
        </button>
        <span className="lr-muted lr-wb-zoom">{Math.round(view.scale * 100)}%</span>
        <button type="button" className="lr-button" onClick={onClose}>
          {t("whiteboard.close")}
        </button>
      </header>
      <div
        ref={board}
        className="lr-wb-board"
        data-tool={tool}
        aria-label={t("whiteboard.board")}
        role="application"
        onPointerDown={down}
        onPointerMove={move}
        onPointerUp={up}
        onPointerCancel={up}
      >
        <div className="lr-wb-layer" style={{ transform: `translate(${view.x}px, ${view.y}px) scale(${view.scale})` }}>
          <div className="lr-wb-question">
            <QuestionDisplay
              record={record}
              options={{ compact: true, showAnswer: true, showChoices: true, showSolution: true, showAnalysis: true, library }}
            />
          </div>
          <svg className="lr-wb-ink" width="1" height="1" overflow="visible">
            {history.present.map((e) => (
              <Drawn key={e.id} e={e} />
            ))}
            {drawing && <Drawn e={drawing} />}
          </svg>
        </div>
        {typing && (
          <input
            autoFocus
            className="lr-wb-text"
            placeholder={t("whiteboard.textPlaceholder")}
            aria-label={t("whiteboard.textPlaceholder")}
            value={typing.text}
            style={{
              left: view.x + typing.at.x * view.scale,
              top: view.y + typing.at.y * view.scale,
              color: colour,
              fontSize: TEXT_SIZE * view.scale,
            }}
            onPointerDown={(e) => e.stopPropagation()}
            onChange={(e) => setTyping({ ...typing, text: e.target.value })}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                commitText();
              } else if (e.key === "Escape") {
                e.preventDefault();
                setTyping(null);
              }
            }}
          />
        )}
      </div>
    </div>
  );
}

export function WhiteboardHost() {
  const record = useWhiteboardQuestion();
  const library = useLibrary();
  const { overlays, setOverlay } = useWorkspace();
  const close = useCallback(() => {
    setOverlay("whiteboard", false);
    chooseWhiteboardQuestion(null);
  }, [setOverlay]);
  if (!overlays.whiteboard || !record) return null;
  return <Whiteboard key={record.id} record={record} library={library.path} onClose={close} />;
}
