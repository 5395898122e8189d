// The figure generator of the question editor: a description, a model-made
// TikZ or Typst drawing compiled and previewed locally, and "插入源码",
// which puts it into the source without saving.
import { useState } from "react";
import { fileSrc, isDesktop } from "../../frame/bridge";
import { callCommand } from "../../frame/commands";
import { storedPath } from "../../frame/settings";
import { useT } from "../../texts/react";
import { Dialog } from "../library/Dialog";
import { parseQuestion } from "../question/record";
import { aiFailureText } from "./ActionRunner";
import { resolveAiContext } from "./context";
import { figureBlock, figurePrompt, insertFigure, type FigureKind } from "./figure";
import { qidHash } from "./hash";
import "./ai.css";
import type { FigureResult } from "../../frame/wire";


export interface FigureTarget {
  library: string | null;
  id: string | null;
  // The source being edited and how to replace it.
  text: string;
  setText: (text: string) => void;
  onInserted: (message: string) => void;
}

export function FigureDialog({ kind, target, onClose }: { kind: FigureKind; target: FigureTarget; onClose: () => void }) {
  const t = useT("editor");
  const stem = (() => {
    try {
      return parseQuestion(target.text).stem;
    } catch {
      return "";
    }
  })();
  const [description, setDescription] = useState(stem);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<FigureResult | null>(null);

  const generate = async () => {
    setError(null);
    const templateDir = storedPath("lr-tex-template");
    const cacheDir = storedPath("lr-tex-cache");
    if (!templateDir || !cacheDir) return setError(t("figure.needDirs"));
    setBusy(true);
    try {
      const ctx = await resolveAiContext(target.library);
      if (!ctx || !target.library) return setError(t("figure.aiOff"));
      const r = await callCommand(kind === "tikz" ? "ai_generate_tikz" : "ai_generate_typst_figure", {
        libPath: target.library,
        request: {
          provider: ctx.provider,
          model: ctx.model,
          qid_hash: await qidHash(target.id ?? ""),
          template_dir: templateDir,
          cache_dir: cacheDir,
          prompt: figurePrompt(kind, description, stem),
        },
      });
      setResult(r);
    } catch (e) {
      setError(aiFailureText(e));
    } finally {
      setBusy(false);
    }
  };

  const insert = () => {
    if (!result) return;
    try {
      target.setText(insertFigure(target.text, figureBlock(kind, result.tikz)));
      target.onInserted(t(kind === "tikz" ? "figure.insertedTikz" : "figure.insertedTypst"));
      onClose();
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    }
  };

  return (
    <Dialog
      title={t(kind === "tikz" ? "figure.titleTikz" : "figure.titleTypst")}
      description={t(kind === "tikz" ? "figure.descriptionTikz" : "figure.descriptionTypst")}
      onClose={onClose}
      locked={busy}
      width={640}
    >
      <label className="lr-field lr-figure-field">
        <span>{t("figure.field")}</span>
        <textarea
          rows={3}
          value={description}
          placeholder={t("figure.placeholder")}
          disabled={busy}
          onChange={(e) => setDescription(e.target.value)}
        />
      </label>
      <button type="button" className="lr-button lr-button-primary" disabled={busy} onClick={() => void generate()}>
        {busy ? t("figure.generating") : t(kind === "tikz" ? "figure.generateTikz" : "figure.generateTypst")}
      </button>
      {error && (
        <p className="lr-error-text" role="alert">
          {error}
        </p>
      )}
      {result && (
        <div className="lr-figure-result" data-success={result.success}>
          <p role="status">
            {result.success
              ? t("figure.compiled", { attempts: result.attempts })
              : t("figure.failed", { attempts: result.attempts })}
          </p>
          {result.png_path && <img className="lr-figure-preview" alt={t("figure.preview")} src={fileSrc(result.png_path)} />}
          <pre className="lr-ai-pre lr-figure-code">{result.tikz}</pre>
          {result.diagnostics.length > 0 && (
            <ul className="lr-figure-diagnostics">
              {result.diagnostics.map((d, i) => (
                <li key={i}>{d}</li>
              ))}
            </ul>
          )}
        </div>
      )}
      <div className="lr-modal-actions">
        <button type="button" className="lr-button" disabled={busy} onClick={onClose}>
          {t("figure.close")}
        </button>
        {result?.success && (
          <button type="button" className="lr-button lr-button-primary" disabled={busy} onClick={insert}>
            {t("figure.insert")}
          </button>
        )}
      </div>
    </Dialog>
  );
}

// The editor's two figure buttons (desktop only).
export function FigureButtons({ target, disabled }: { target: FigureTarget; disabled?: boolean }) {
  const t = useT("editor");
  const [open, setOpen] = useState<FigureKind | null>(null);
  if (!isDesktop) return null;
  return (
    <>
      <button type="button" className="lr-button" disabled={disabled} onClick={() => setOpen("tikz")}>
        {t("figure.generateTikz")}
      </button>
      <button type="button" className="lr-button" disabled={disabled} onClick={() => setOpen("typst")}>
        {t("figure.generateTypst")}
      </button>
      {open && <FigureDialog kind={open} target={target} onClose={() => setOpen(null)} />}
    </>
  );
}
