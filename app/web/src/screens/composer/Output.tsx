// What the composer produces: "导出 PDF" (compose, then render), the saved
// and exported files, the TeX editor with recompilation, and the PDF preview.
import { lazy, Suspense, useCallback, useMemo, useRef, useState } from "react";
import { track } from "../../frame/analytics";
import { isDesktop } from "../../frame/bridge";
import { callCommand } from "../../frame/commands";
import { errorCode, errorMessage, sameCode } from "../../frame/errors";
import { lastSegment } from "../../frame/library";
import { confirmDialog, saveDialog } from "../../frame/shell";
import { useTheme } from "../../frame/theme";
import { useElapsedMs } from "../../frame/useElapsed";
import { toast } from "../../frame/toasts";
import { translate } from "../../texts/catalogue";
import { useT } from "../../texts/react";
import { exportBlocker, itemCount, pdfOutdated, remainingSeconds, withoutExamId, type ExamPlanWire } from "./plan";
import { estimateFor, progressLine, recordRun, withRenderProgress, type RenderEngine, type RenderProgress } from "./renderProgress";
import type { RenderedExam, RenderOptions } from "../../frame/wire";
import { Tooltip } from "../../frame/Tooltip";
export type { RenderedExam };

const SourceEditor = lazy(() => import("../editor/SourceEditor").then((m) => ({ default: m.SourceEditor })));
const PdfViewer = lazy(() => import("../pdf/PdfViewer").then((m) => ({ default: m.PdfViewer })));

// "[CODE] text" as the error bar shows a failure.
export function failureText(e: unknown): string {
  const code = errorCode(e);
  const text = errorMessage(e);
  const shown = code && !text.includes(code) ? `[${code}] ${text}` : text;
  return sameCode(code, "E-CMD-NO-XELATEX") ? `${shown}\n${translate("exam:output.noXelatex")}` : shown;
}

export function useOutput({
  plan,
  root,
  templateRevision,
  onArchived,
  setErrorBar,
}: {
  plan: ExamPlanWire;
  root: string | null;
  templateRevision: number;
  onArchived: () => void;
  setErrorBar: (text: string | null) => void;
}) {
  const [result, setResult] = useState<RenderedExam | null>(null);
  const [exportedPlan, setExportedPlan] = useState<ExamPlanWire | null>(null);
  const [exportedRevision, setExportedRevision] = useState(0);
  const [examId, setExamId] = useState<string | null>(null);
  const [tex, setTex] = useState("");
  const texRef = useRef(tex);
  texRef.current = tex;
  const [texDirty, setTexDirty] = useState(false);
  const [composing, setComposing] = useState(false);
  const [compiling, setCompiling] = useState(false);
  const [renderRevision, setRenderRevision] = useState(0);
  // How far the whole-paper render being waited for has got, and the engine
  // it told it runs on.
  const [progress, setProgress] = useState<RenderProgress | null>(null);
  const [engine, setEngine] = useState<RenderEngine | null>(null);
  const elapsedMs = useElapsedMs(composing);
  const run = useRef(0);
  // The render of `examId` with its progress shown while this run is the latest.
  const renderWhole = (mine: number, libraryRoot: string, examId: string, opts: RenderOptions, ranOn?: (e: RenderEngine) => void) => {
    setProgress(null);
    setEngine(null);
    return withRenderProgress(
      examId,
      (p) => {
        ranOn?.(p.engine);
        if (mine !== run.current) return;
        setProgress(p);
        setEngine(p.engine);
      },
      () => callCommand("render_exam_pdf", { libraryRoot, examId, opts }),
    ).finally(() => mine === run.current && setProgress(null));
  };
  // The time left is told from this engine's own exports before, once the
  // render has said which engine sets the paper.
  const estimateMs = useMemo(() => (composing && engine ? estimateFor(engine) : null), [composing, engine]);

  const take = (r: RenderedExam) => {
    setResult(r);
    setRenderRevision((n) => n + 1);
    setTex(r.texSource ?? "");
    setTexDirty(false);
  };

  const exportPdf = async () => {
    const mine = ++run.current;
    const started = performance.now();
    const ran: { on: RenderEngine | null } = { on: null };
    setErrorBar(null);
    // The last export's engine is no word on this one's: no time left until it tells.
    setEngine(null);
    setComposing(true);
    try {
      if (!isDesktop || !root) throw new Error(translate("exam:output.desktopOnly"));
      // The page's own refusals say what to do, in the teacher's words only.
      if (plan.totalScore <= 0) throw translate("exam:output.noScore");
      if (plan.name.trim() === "") throw translate("exam:output.noName");
      const exported = withoutExamId(plan);
      const revision = templateRevision;
      const ref = await callCommand("compose_exam", { libraryRoot: root, plan: exported });
      const id = ref.examId;
      if (mine !== run.current) return;
      track("exam.composed", { questionCount: itemCount(plan) });
      onArchived();
      const r = await renderWhole(mine, root, id, { allowMissing: plan.allowMissing, keepIntermediates: true }, (e) => (ran.on = e));
      if (mine !== run.current) return;
      if (ran.on) recordRun(ran.on, performance.now() - started);
      take(r);
      setExportedPlan(exported);
      setExportedRevision(revision);
      setExamId(id);
      track("exam.exported", { questionCount: plan.totalScore });
    } catch (e) {
      if (mine === run.current) setErrorBar(failureText(e));
    } finally {
      if (mine === run.current) setComposing(false);
    }
  };

  const recompile = async () => {
    if (!root || !examId) return;
    setCompiling(true);
    setErrorBar(null);
    const mine = run.current;
    try {
      const r = await callCommand("render_exam_pdf_from_source", { libraryRoot: root, examId, sourceTex: tex });
      if (mine !== run.current) return;
      setResult(r);
      setRenderRevision((n) => n + 1);
      setTexDirty(false);
    } catch (e) {
      if (mine === run.current) setErrorBar(failureText(e));
    } finally {
      setCompiling(false);
    }
  };

  const reloadExported = async () => {
    if (!root || !examId) return;
    if (texDirty && !(await confirmDialog(translate("exam:tex.discardConfirm")))) return;
    setCompiling(true);
    setErrorBar(null);
    const mine = run.current;
    try {
      const r = await renderWhole(mine, root, examId, { allowMissing: plan.allowMissing, keepIntermediates: true, variantOverride: plan.variant });
      if (mine !== run.current) return;
      take(r);
      setExportedPlan((p) => (p ? { ...p, variant: plan.variant } : p));
    } catch (e) {
      if (mine === run.current) setErrorBar(failureText(e));
    } finally {
      setCompiling(false);
    }
  };

  const saveAs = async (
    defaultPath: string,
    filter: { name: string; extensions: string[] },
    write: (destinationPath: string) => Promise<string>,
  ) => {
    try {
      const destinationPath = await saveDialog(defaultPath, [filter]);
      if (!destinationPath) return;
      toast.success(await write(destinationPath));
    } catch (e) {
      setErrorBar(failureText(e));
    }
  };

  const name = plan.name.trim();
  const rootOrThrow = () => {
    if (!root) throw new Error(translate("exam:output.desktopOnly"));
    return root;
  };
  // A file of the last run; none yet is a failure the bar shows.
  const built = (file: "pdfPath" | "texPath") => {
    const path = result?.[file];
    if (!path) throw new Error(translate("exam:output.outdated"));
    return path;
  };
  const exportTex = () =>
    saveAs(`${name || "paper"}.tex`, { name: "LaTeX", extensions: ["tex"] }, async (destinationPath) => {
      if (tex) await callCommand("export_exam_tex", { sourceTex: tex, destinationPath });
      else await callCommand("copy_exam_tex", { libraryRoot: rootOrThrow(), sourcePath: built("texPath"), destinationPath });
      return translate("exam:output.texExported");
    });
  const savePdf = () =>
    saveAs(`${name || "paper"}.pdf`, { name: "PDF", extensions: ["pdf"] }, async (destinationPath) => {
      await callCommand("copy_exam_pdf", { libraryRoot: rootOrThrow(), sourcePath: built("pdfPath"), destinationPath });
      return translate("exam:output.pdfSaved");
    });
  const exportBundle = () =>
    saveAs(`${name || "lorvix-exam"}.zip`, { name: "ZIP", extensions: ["zip"] }, async (destinationPath) => {
      const report = await callCommand("export_exam_bundle", {
        libraryRoot: rootOrThrow(),
        pdfPath: built("pdfPath"),
        texPath: result?.texPath ?? null,
        destinationPath,
      });
      return translate("exam:output.bundleSaved", { count: report.files.length });
    });

  const reset = useCallback(() => {
    run.current++;
    setResult(null);
    setExportedPlan(null);
    setExamId(null);
    setTex("");
    setTexDirty(false);
    setComposing(false);
    setCompiling(false);
    setProgress(null);
    setEngine(null);
  }, []);

  const outdated = pdfOutdated({
    hasResult: result !== null,
    plan,
    exportedPlan,
    templateRevision,
    exportedTemplateRevision: exportedRevision,
    texDirty,
  });

  return {
    result,
    tex,
    texDirty,
    // The editor also reports the texts a render put into it.
    setTex: (text: string) => {
      if (text === texRef.current) return;
      setTex(text);
      setTexDirty(true);
    },
    composing,
    compiling,
    progress,
    busy: composing || compiling,
    elapsedMs,
    estimateMs,
    renderRevision,
    outdated,
    exportPdf,
    recompile,
    reloadExported,
    exportTex,
    savePdf,
    exportBundle,
    reset,
  };
}

export type Output = ReturnType<typeof useOutput>;

export function OutputButtons({ output, plan }: { output: Output; plan: ExamPlanWire }) {
  const t = useT("exam");
  const blocker = exportBlocker(plan);
  const { result, busy } = output;
  return (
    <div className="lr-output-buttons">
      {(result?.texPath || output.tex) && (
        <button type="button" className="lr-button" disabled={busy} onClick={() => void output.exportTex()}>
          {t("output.exportTex")}
        </button>
      )}
      {result && (
        <button type="button" className="lr-button" disabled={busy || output.outdated} onClick={() => void output.savePdf()}>
          {t("output.savePdf")}
        </button>
      )}
      {result && (
        <button type="button" className="lr-button" disabled={busy || output.outdated} onClick={() => void output.exportBundle()}>
          {t("output.exportBundle")}
        </button>
      )}
      <Tooltip box text={blocker === "noGroup" ? t("output.needGroup") : blocker === "emptyGroup" ? t("output.needItems") : undefined}>
        <button
          type="button"
          className="lr-button lr-button-primary"
          disabled={output.composing || blocker !== null}
          onClick={() => void output.exportPdf()}
        >
          {output.composing ? t("output.composing") : t("output.exportPdf")}
        </button>
      </Tooltip>
    </div>
  );
}

const NO_DIAGNOSTICS: never[] = [];
const ENGINE_NAME = { typst: "Typst", xelatex: "XeLaTeX" } as const;

// How far the export has got, under the export button where the teacher
// looks: the time so far and, from the engine's earlier exports, the time
// left; the render's step with its bar.
export function OutputProgress({ output }: { output: Output }) {
  const t = useT("exam");
  const seconds = Math.floor(output.elapsedMs / 1000);
  const step = output.progress && progressLine(output.progress);
  if (!output.composing && !step) return null;
  return (
    <div className="lr-export-status" role="status" data-testid="export-status">
      {output.composing && (
        <span className="lr-export-elapsed">
          {t("output.elapsed", { seconds })}
          {output.estimateMs !== null && ` ${t("output.remaining", { seconds: remainingSeconds(output.estimateMs, output.elapsedMs) })}`}
        </span>
      )}
      {step && (
        <div className="lr-render-progress" data-testid="render-progress">
          <span>{step.text}</span>
          {step.value === null ? <progress max={step.max} /> : <progress max={step.max} value={step.value} />}
        </div>
      )}
    </div>
  );
}

export function OutputPanels({ output }: { output: Output }) {
  const t = useT("exam");
  const { theme } = useTheme();
  const { result } = output;
  return (
    <>
      {result && !output.composing && !output.progress && (
        <p className="lr-muted lr-export-done" role="status">
          {t("output.done", { engine: ENGINE_NAME[result.engine] ?? result.engine })}
        </p>
      )}
      {output.outdated && <p className="lr-exam-notice lr-outdated">{t("output.outdated")}</p>}
      {(output.tex !== "" || !!result?.texSource) && (
        <section className="lr-composer-section lr-tex-editor" aria-label={t("tex.heading")}>
          <div className="lr-section-head">
            <h3>
              {t("tex.heading")}
              {output.texDirty && ` (${t("tex.unsaved")})`}
            </h3>
            <button type="button" className="lr-button" disabled={output.busy} onClick={() => void output.recompile()}>
              {output.compiling && <span className="lr-spinner" aria-hidden />} {t("tex.recompile")}
            </button>
            <button type="button" className="lr-button" disabled={output.busy} onClick={() => void output.reloadExported()}>
              {t("tex.reload")}
            </button>
          </div>
          <Suspense fallback={null}>
            <SourceEditor value={output.tex} onChange={output.setTex} diagnostics={NO_DIAGNOSTICS} dark={theme === "dark"} label={t("tex.heading")} />
          </Suspense>
        </section>
      )}
      <section className="lr-composer-section lr-pdf-preview" aria-label={t("pdf.heading")}>
        <h3>{t("pdf.heading")}</h3>
        {!result ? (
          <p className="lr-muted">{t("pdf.none")}</p>
        ) : (
          <>
            <div className="lr-pdf-head">
              <strong className="lr-pdf-name">{lastSegment(result.pdfPath)}</strong>
              <span className="lr-muted">{(result.durationMs / 1000).toFixed(2)}s</span>
            </div>
            {result.warnings.length > 0 && (
              <ul className="lr-exam-notice">
                {result.warnings.map((w, i) => (
                  <li key={i}>{w}</li>
                ))}
              </ul>
            )}
            {isDesktop ? (
              <Suspense fallback={<p className="lr-muted">{t("pdf.drawing")}</p>}>
                <PdfViewer key={`${result.pdfPath}#${output.renderRevision}`} pdfPath={result.pdfPath} />
              </Suspense>
            ) : (
              <p className="lr-muted">{t("pdf.desktopOnly")}</p>
            )}
            <div className="lr-pdf-path">
              <button
                type="button"
                className="lr-button"
                onClick={() =>
                  void navigator.clipboard?.writeText(result.pdfPath).then(
                    () => toast.success(t("pdf.pathCopied")),
                    () => {},
                  )
                }
              >
                {t("pdf.copyPath")}
              </button>
              <Tooltip text={t("pdf.fullPath")}>
                <code aria-label={t("pdf.fullPath")}>{result.pdfPath}</code>
              </Tooltip>
            </div>
          </>
        )}
      </section>
    </>
  );
}
