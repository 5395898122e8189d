// How far a whole-paper render has got, from the backend's progress events:
// the questions taken into the paper's source, the document being set by
// Typst or TeX, and TeX's passes; and how long an export takes, from the
// engine's own earlier exports on this machine.
import { errorMessage } from "../../frame/errors";
import { listenAuthenticated } from "../../frame/events";
import { logWarn } from "../../frame/log";
import { read, setting, write } from "../../frame/settings";
import { translate } from "../../texts/catalogue";

export type RenderEngine = "typst" | "tex";

export interface RenderProgress {
  step: "questions" | "document" | "compile";
  engine: RenderEngine;
  // Questions, or TeX passes (done so far of those planned).
  done: number;
  total: number;
}

interface RenderProgressEvent extends RenderProgress {
  examId: string;
}

// Runs `render` while listening: `onProgress` hears the events of the render
// of `examId` until it answers. Without a listener the render still runs.
export async function withRenderProgress<T>(
  examId: string,
  onProgress: (p: RenderProgress) => void,
  render: () => Promise<T>,
): Promise<T> {
  let live = true;
  const stop = await listenAuthenticated<RenderProgressEvent>("exam://render-progress", (e) => {
    if (live && e.examId === examId) onProgress({ step: e.step, engine: e.engine, done: e.done, total: e.total });
  }).catch((e) => {
    logWarn("[composer] render progress listener registration failed", { error: errorMessage(e) });
    return () => {};
  });
  try {
    return await render();
  } finally {
    live = false;
    stop();
  }
}

const ENGINE = { typst: "Typst", tex: "TeX" } as const;

// The line the composer shows, and the bar's fill (none: it only moves).
export function progressLine(p: RenderProgress): { text: string; value: number | null; max: number } {
  const engine = ENGINE[p.engine];
  if (p.step === "questions")
    return { text: translate("exam:render.questions", { done: p.done, total: p.total }), value: p.done, max: Math.max(p.total, 1) };
  if (p.step === "compile")
    return { text: translate("exam:render.compile", { engine, pass: p.done + 1, total: p.total }), value: p.done, max: Math.max(p.total, 1) };
  return { text: translate("exam:render.document", { engine, total: p.total }), value: null, max: 1 };
}

// The last exports of each engine, in milliseconds from the click to the PDF.
const KEPT_RUNS = 5;
type Runs = Partial<Record<RenderEngine, number[]>>;
const runTimes = (v: unknown) => (Array.isArray(v) ? v.filter((n): n is number => typeof n === "number" && Number.isFinite(n) && n > 0) : []);
export const RENDER_RUNS = setting<Runs>("lr-render-durations", {}, (v) =>
  v && typeof v === "object" && !Array.isArray(v)
    ? { typst: runTimes((v as Runs).typst).slice(-KEPT_RUNS), tex: runTimes((v as Runs).tex).slice(-KEPT_RUNS) }
    : undefined,
);

// What an export on `engine` is likely to take: the middle of its last runs;
// none before its first.
export function estimateFor(engine: RenderEngine, runs: Runs = read(RENDER_RUNS)): number | null {
  const past = [...(runs[engine] ?? [])].sort((a, b) => a - b);
  return past.length ? past[Math.floor(past.length / 2)] : null;
}

export function recordRun(engine: RenderEngine, ms: number) {
  const runs = read(RENDER_RUNS);
  write(RENDER_RUNS, { ...runs, [engine]: [...(runs[engine] ?? []), Math.round(ms)].slice(-KEPT_RUNS) });
}
