// The handout editor: a full-screen sheet that turns the basket into a
// handout plan, has the backend store and typeset it, and shows the PDF.
import { useEffect, useState } from "react";
import { isDesktop } from "../../frame/bridge";
import { callCommand } from "../../frame/commands";
import { errorMessage } from "../../frame/errors";
import { registerEscape } from "../../frame/escape";
import { useLibrary } from "../../frame/library";
import { saveDialog } from "../../frame/shell";
import { toast } from "../../frame/toasts";
import { useElapsedMs } from "../../frame/useElapsed";
import { useT } from "../../texts/react";
import {
  addBlock,
  BLOCK_LABEL_KEYS,
  hasCover,
  initialPlan,
  joinIds,
  previewLine,
  removeBlock,
  replaceBlock,
  splitIds,
  wirePlan,
  type AnswerDisplay,
  type BlockKind,
  type HandoutBlock,
  type HandoutPlanWire,
  type RenderedHandout,
} from "./plan";
import { PdfViewer } from "../pdf/PdfViewer";
import "./handout.css";

const ADDABLE: BlockKind[] = ["cover", "heading", "knowledgeSummary", "example", "practice", "pageBreak"];
const ADD_KEYS: Record<BlockKind, string> = {
  cover: "handout.addCover",
  heading: "handout.addHeading",
  knowledgeSummary: "handout.addSummary",
  example: "handout.addExample",
  practice: "handout.addPractice",
  pageBreak: "handout.addPageBreak",
};
const ANSWER_KEYS: Record<AnswerDisplay, string> = {
  hidden: "handout.answerHidden",
  inline: "handout.answerInline",
  appendix: "handout.answerAppendix",
};

export function HandoutEditor({ subject, basket, onClose }: { subject: string; basket: readonly string[]; onClose: () => void }) {
  const t = useT("exam");
  const library = useLibrary();
  const [plan, setPlan] = useState<HandoutPlanWire>(() => initialPlan(subject, basket));
  const [rendered, setRendered] = useState<RenderedHandout | null>(null);
  const [rendering, setRendering] = useState(false);
  const elapsedMs = useElapsedMs(rendering);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const basketKey = basket.join("\n");

  // A new subject or basket starts the plan afresh.
  const [shownFor, setShownFor] = useState(subject + "\u0000" + basketKey);
  if (shownFor !== subject + "\u0000" + basketKey) {
    setShownFor(subject + "\u0000" + basketKey);
    setPlan(initialPlan(subject, basket));
    setRendered(null);
  }

  useEffect(() => registerEscape(() => !rendering && onClose()), [rendering, onClose]);

  // Every edit makes the last PDF stale.
  const edit = (patch: Partial<HandoutPlanWire>) => {
    setPlan((p) => ({ ...p, ...patch }));
    setRendered(null);
  };
  const setBlocks = (blocks: HandoutBlock[]) => edit({ blocks });

  const render = async () => {
    setError(null);
    const root = library.path;
    if (!isDesktop || !root) {
      setError(t("handout.desktopOnly"));
      return;
    }
    setRendering(true);
    try {
      const composed = await callCommand("compose_handout", { libraryRoot: root, plan: wirePlan(plan) });
      setPlan((p) => ({ ...p, documentId: composed.documentId }));
      const result = await callCommand("render_handout_pdf", { libraryRoot: root, documentId: composed.documentId });
      setRendered(result);
      toast.success(t("handout.rendered"));
    } catch (e) {
      setError(t("handout.failed", { error: errorMessage(e) }));
    } finally {
      setRendering(false);
    }
  };

  const save = async () => {
    if (!rendered || !library.path) return;
    setError(null);
    setSaving(true);
    try {
      const target = await saveDialog((plan.title.trim() || "handout") + ".pdf", [{ name: "PDF", extensions: ["pdf"] }]);
      if (!target) return;
      await callCommand("copy_handout_pdf", { libraryRoot: library.path, sourcePath: rendered.pdfPath, destinationPath: target });
      toast.success(t("handout.exported"));
    } catch (e) {
      setError(t("handout.failed", { error: errorMessage(e) }));
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="lr-handout" role="dialog" aria-modal="true" aria-labelledby="lr-handout-title">
      <header className="lr-handout-head">
        <h2 id="lr-handout-title">{t("handout.title")}</h2>
        <span className="lr-handout-badge">{t("handout.badge")}</span>
        <div className="lr-toolbar-fill" />
        <button type="button" className="lr-button lr-button-primary" disabled={rendering} onClick={() => void render()}>
          {rendering ? t("handout.rendering") : t("handout.render")}
        </button>
        {rendered && (
          <button type="button" className="lr-button" disabled={saving || rendering} onClick={() => void save()}>
            {t("handout.savePdf")}
          </button>
        )}
        <button type="button" className="lr-button" disabled={rendering} onClick={onClose}>
          {t("handout.close")}
        </button>
      </header>
      {rendering && (
        <p role="status" className="lr-handout-progress">
          {t("output.elapsed", { seconds: Math.floor(elapsedMs / 1000) })}
        </p>
      )}
      {error && (
        <p role="alert" className="lr-handout-error">
          {error}
        </p>
      )}
      <div className="lr-handout-body">
        <div className="lr-handout-form">
          <label className="lr-field">
            <span>{t("handout.titleField")}</span>
            <input value={plan.title} placeholder={t("handout.titlePlaceholder")} onChange={(e) => edit({ title: e.target.value })} />
          </label>
          <label className="lr-field">
            <span>{t("handout.subject")}</span>
            <input value={plan.subject} readOnly />
          </label>
          <label className="lr-field">
            <span>{t("handout.answerDisplay")}</span>
            <select value={plan.answerDisplay} onChange={(e) => edit({ answerDisplay: e.target.value as AnswerDisplay })}>
              {(Object.keys(ANSWER_KEYS) as AnswerDisplay[]).map((k) => (
                <option key={k} value={k}>
                  {t(ANSWER_KEYS[k])}
                </option>
              ))}
            </select>
          </label>
          <label className="lr-handout-check">
            <input type="checkbox" checked={plan.showSource} onChange={(e) => edit({ showSource: e.target.checked })} />
            {t("handout.showSource")}
          </label>
          <label className="lr-handout-check">
            <input type="checkbox" checked={plan.showDifficulty} onChange={(e) => edit({ showDifficulty: e.target.checked })} />
            {t("handout.showDifficulty")}
          </label>

          <h3>{t("handout.blocksTitle")}</h3>
          <div className="lr-handout-add">
            {ADDABLE.filter((k) => k !== "cover" || !hasCover(plan.blocks)).map((k) => (
              <button key={k} type="button" className="lr-button" onClick={() => setBlocks(addBlock(plan.blocks, k))}>
                {t(ADD_KEYS[k])}
              </button>
            ))}
          </div>
          <ol className="lr-handout-blocks">
            {plan.blocks.map((b, i) => (
              <li key={i} className="lr-handout-block" data-kind={b.kind}>
                <div className="lr-handout-block-head">
                  <strong>{t(BLOCK_LABEL_KEYS[b.kind])}</strong>
                  <button type="button" className="lr-link" onClick={() => setBlocks(removeBlock(plan.blocks, i))}>
                    {t("handout.removeBlock")}
                  </button>
                </div>
                <BlockEditor block={b} onChange={(nb) => setBlocks(replaceBlock(plan.blocks, i, nb))} />
              </li>
            ))}
          </ol>
        </div>

        <div className="lr-handout-preview">
          <h3>{t("handout.preview")}</h3>
          <p className="lr-muted lr-small">{t("handout.previewNote")}</p>
          <div className="lr-handout-outline" aria-label={t("handout.preview")}>
            <div className="lr-handout-outline-title">{plan.title || t("handout.titleField")}</div>
            <div className="lr-muted">{plan.subject}</div>
            {plan.blocks.map((b, i) => {
              const line = previewLine(b, t);
              if (line.kind === "rule") return <hr key={i} className="lr-handout-break" />;
              return (
                <div key={i} className={"lr-handout-line" + (line.bold ? " lr-bold" : "") + (line.indent ? " lr-indent" : "")}>
                  {line.text}
                </div>
              );
            })}
          </div>
          {rendered && (
            <div className="lr-handout-pdf" data-lr-pdf={rendered.pdfPath}>
              <PdfViewer pdfPath={rendered.pdfPath} />
            </div>
          )}
        </div>
      </div>
    </div>
  );
}

function BlockEditor({ block, onChange }: { block: HandoutBlock; onChange: (b: HandoutBlock) => void }) {
  const t = useT("exam");
  switch (block.kind) {
    case "cover":
      return (
        <input
          aria-label={t("handout.subtitle")}
          placeholder={t("handout.subtitle")}
          value={block.subtitle ?? ""}
          onChange={(e) => onChange({ kind: "cover", subtitle: e.target.value })}
        />
      );
    case "heading":
      return (
        <div className="lr-field-row">
          <input
            aria-label={t("handout.headingText")}
            placeholder={t("handout.headingText")}
            value={block.text}
            onChange={(e) => onChange({ ...block, text: e.target.value })}
          />
          <label>
            {t("handout.level")}{" "}
            <select value={block.level} onChange={(e) => onChange({ ...block, level: Number(e.target.value) === 2 ? 2 : 1 })}>
              <option value={1}>1</option>
              <option value={2}>2</option>
            </select>
          </label>
        </div>
      );
    case "knowledgeSummary":
      return (
        <textarea
          aria-label={t("handout.blocks.knowledgeSummary")}
          rows={3}
          value={block.text}
          onChange={(e) => onChange({ kind: "knowledgeSummary", text: e.target.value })}
        />
      );
    case "example":
      return (
        <>
          <input
            aria-label={t("handout.qid")}
            placeholder={t("handout.qid")}
            value={block.qid}
            onChange={(e) => onChange({ ...block, qid: e.target.value })}
          />
          <IdList label={t("handout.variations")} ids={block.variationQids} onChange={(ids) => onChange({ ...block, variationQids: ids })} />
        </>
      );
    case "practice":
      return <IdList label={t("handout.practiceIds")} ids={block.qids} onChange={(ids) => onChange({ kind: "practice", qids: ids })} />;
    case "pageBreak":
      return <span className="lr-muted">{t("handout.blocks.pageBreak")}</span>;
  }
}

// Keeps the text as typed; the block holds the ids read from it.
function IdList({ label, ids, onChange }: { label: string; ids: readonly string[]; onChange: (ids: string[]) => void }) {
  const [text, setText] = useState(() => joinIds(ids));
  if (splitIds(text).join("\n") !== ids.join("\n")) setText(joinIds(ids));
  return (
    <textarea
      aria-label={label}
      placeholder={label}
      rows={3}
      value={text}
      onChange={(e) => {
        setText(e.target.value);
        onChange(splitIds(e.target.value));
      }}
    />
  );
}
