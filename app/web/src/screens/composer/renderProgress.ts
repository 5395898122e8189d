// How far a whole-paper render has got, from the backend's progress events:
// the questions taken into the paper's source, the document being set by
// Typst or TeX, and TeX's passes.
import { errorMessage } from "../../frame/errors";
import { listenAuthenticated } from "../../frame/events";
import { logWarn } from "../../frame/log";
import { translate } from "../../texts/catalogue";

export interface RenderProgress {
  step: "questions" | "document" | "compile";
  engine: "typst" | "tex";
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
