// The full-screen source editor of one question: META form, source, live
// preview and lint, saving through the lint gate and media import.
import "./editor.css";
import { startTransition, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { track } from "../../frame/analytics";
import { isDesktop } from "../../frame/bridge";
import { callCommand } from "../../frame/commands";
import { errorMessage } from "../../frame/errors";
import { registerEscape } from "../../frame/escape";
import { pickFiles } from "../../frame/shell";
import { useTheme } from "../../frame/theme";
import { useT } from "../../texts/react";
import { Dialog } from "../library/Dialog";
import { QuestionDisplay } from "../question/Display";
import { clearQuestionMedia } from "../question/media";
import { parseQuestion, type QuestionRecord } from "../question/record";
import type { Diagnostic } from "./lintMarks";
import { MetaForm } from "./MetaForm";
import { MEDIA_EXTENSIONS, appendAnchors, baseName, mediaStatus, type IngestAttempt } from "./mediaImport";
import { saveErrorText, saveStatus } from "./saveOutcome";
import { SourceEditor } from "./SourceEditor";
import { Tooltip } from "../../frame/Tooltip";

export const PREVIEW_DEBOUNCE_MS = 200;
const OK_STATUS_MS = 2500;

type Status = { tone: "ok" | "warn" | "error"; text: string } | null;

// What the figure buttons of the AI screens get to work with.
export interface FigureSlotContext {
  library: string | null;
  id: string | null;
  record: QuestionRecord | null;
  busy: boolean;
  text: string;
  setText: (text: string) => void;
  setStatus: (status: Status) => void;
}

export interface EditorProps {
  id: string | null;
  raw: string;
  library: string | null;
  onClose: () => void;
  // After a save went through: the browser re-reads the question.
  onSaved?: (id: string) => void;
  // The figure buttons ("生成 TikZ", "生成 Typst 图形") come from the AI screens.
  figureButtons?: (ctx: FigureSlotContext) => ReactNode;
}

// The saved text of a question as the library now holds it; `fallback` when
// it cannot be read back.
async function storedText(id: string, fallback: string): Promise<string> {
  try {
    const [source] = await callCommand("get_questions", { ids: [id] });
    return source?.qid === id ? source.raw : fallback;
  } catch {
    return fallback;
  }
}

function tryParse(text: string): QuestionRecord | null {
  try {
    return parseQuestion(text);
  } catch {
    return null;
  }
}

export function Editor({ id, raw, library, onClose, onSaved, figureButtons }: EditorProps) {
  const t = useT("editor");
  const { theme } = useTheme();
  const [text, setText] = useState(raw);
  const [saved, setSaved] = useState(raw);
  const [debounced, setDebounced] = useState(raw);
  const [diagnostics, setDiagnostics] = useState<Diagnostic[]>([]);
  const [lintFailed, setLintFailed] = useState(false);
  const [status, setStatus] = useState<Status>(null);
  const [saving, setSaving] = useState(false);
  const [importing, setImporting] = useState(false);
  const [showMeta, setShowMeta] = useState(true);
  const [leaving, setLeaving] = useState(false);
  const [leaveError, setLeaveError] = useState<string | null>(null);
  const [split, setSplit] = useState(56);
  const edited = useRef(false);
  const lintSeq = useRef(0);
  const textRef = useRef(text);
  textRef.current = text;
  const dirty = text !== saved;
  const canSave = isDesktop && !!id && !!library;

  const change = useCallback((next: string) => {
    if (!edited.current && next !== textRef.current) {
      edited.current = true;
      track("question.edited");
    }
    setText(next);
  }, []);

  // The preview draws every formula of the question: as a transition, so
  // that a key pressed meanwhile is handled first.
  useEffect(() => {
    const timer = setTimeout(() => startTransition(() => setDebounced(text)), PREVIEW_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [text]);

  useEffect(() => {
    if (!isDesktop) return;
    const mine = ++lintSeq.current;
    callCommand("lint_text", { text: debounced }).then(
      (list) => {
        if (mine !== lintSeq.current) return;
        setDiagnostics(list);
        setLintFailed(false);
      },
      () => {
        if (mine !== lintSeq.current) return;
        setDiagnostics([]);
        setLintFailed(true);
      },
    );
  }, [debounced]);

  const record = useMemo(() => {
    const r = tryParse(debounced);
    return r && id ? { ...r, id } : r;
  }, [debounced, id]);

  useEffect(() => {
    if (status?.tone !== "ok") return;
    const timer = setTimeout(() => setStatus(null), OK_STATUS_MS);
    return () => clearTimeout(timer);
  }, [status]);

  // True when the text reached the disk.
  const save = useCallback(async (): Promise<boolean> => {
    if (!canSave || saving) return false;
    const content = textRef.current;
    setSaving(true);
    try {
      const outcome = await callCommand("save_question", { id, content, libPath: library });
      // A plugin may have rewritten the text on its way to the file: the
      // editor takes what was saved, so that the next save keeps it.
      // The library hands the text back trimmed: only a change inside counts.
      const stored = await storedText(id!, content);
      const rewritten = stored.trim() !== content.trim();
      if (rewritten && textRef.current === content) setText(stored);
      setStatus(saveStatus(outcome, rewritten));
      setSaved(rewritten ? stored : content);
      track("question.saved");
      onSaved?.(id!);
      return true;
    } catch (e) {
      setStatus({ tone: "error", text: saveErrorText(e) });
      return false;
    } finally {
      setSaving(false);
    }
  }, [canSave, saving, id, library, onSaved]);

  const addMedia = async () => {
    if (!canSave || importing) return;
    setImporting(true);
    try {
      const files = await pickFiles(t("editorView.pickMediaTitle"), [{ name: t("editorView.mediaFilter"), extensions: [...MEDIA_EXTENSIONS] }]);
      const attempts: IngestAttempt[] = [];
      for (const path of files) {
        const fileName = baseName(path);
        try {
          const result = await callCommand("ingest_media", {
            library,
            questionId: id,
            sourcePath: path,
            logicalName: fileName,
          });
          attempts.push({ fileName, ok: true, result });
        } catch (e) {
          attempts.push({ fileName, ok: false, error: errorMessage(e) });
        }
      }
      if (attempts.some((a) => a.ok)) {
        change(appendAnchors(textRef.current, attempts));
        clearQuestionMedia(library!, id!);
      }
      const s = mediaStatus(attempts);
      if (s) setStatus(s);
    } catch (e) {
      setStatus({ tone: "error", text: t("editorView.mediaPickerFailed", { error: errorMessage(e) }) });
    } finally {
      setImporting(false);
    }
  };

  const back = useCallback(() => {
    if (textRef.current !== saved) {
      setLeaveError(null);
      setLeaving(true);
    } else onClose();
  }, [saved, onClose]);
  useEffect(() => (leaving ? undefined : registerEscape(back)), [back, leaving]);

  const startResize = (e: React.PointerEvent<HTMLDivElement>) => {
    const box = (e.currentTarget.parentElement as HTMLElement).getBoundingClientRect();
    const move = (ev: PointerEvent) => setSplit(Math.min(80, Math.max(32, ((ev.clientX - box.left) / box.width) * 100)));
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };

  const errors = diagnostics.length;
  return (
    <section className="lr-editor" data-dirty={dirty || undefined} role="dialog" aria-modal="true" aria-label={t("editorView.title")}>
      <header className="lr-editor-head">
        <button type="button" className="lr-button" onClick={back}>
          ← {t("editorView.back")}
        </button>
        <span className="lr-mono">{id ?? t("editorView.newDraft")}</span>
        {!isDesktop && <span className="lr-muted">{t("editorView.demo")}</span>}
        {lintFailed && (
          <Tooltip text={t("editorView.lintUnavailableTip")}>
            <span className="lr-status-amber">{t("editorView.lintUnavailable")}</span>
          </Tooltip>
        )}
        <span role="status" className="lr-editor-status" data-tone={status?.tone}>
          {status?.text}
        </span>
        <div className="lr-toolbar-fill" />
        {figureButtons?.({ library, id, record, busy: saving || importing, text, setText: change, setStatus })}
        <Tooltip box text={t("editorView.addMediaTip")}>
          <button type="button" className="lr-button" disabled={!canSave || importing} onClick={() => void addMedia()}>
            {importing ? t("editorView.importing") : t("editorView.addMedia")}
          </button>
        </Tooltip>
        <button type="button" className="lr-button lr-button-primary" disabled={!canSave || saving} onClick={() => void save()}>
          {saving ? t("editorView.saving") : t("editorView.save")}
        </button>
      </header>
      <div className="lr-editor-split">
        <div className="lr-editor-left" style={{ width: `${split}%`, minWidth: "32%" }}>
          <div className="lr-editor-metabar">
            <span>{t("editorView.metaBar")}</span>
            <button type="button" className="lr-link" onClick={() => setShowMeta((v) => !v)}>
              {showMeta ? t("editorView.hideMeta") : t("editorView.showMeta")}
            </button>
          </div>
          {showMeta && <MetaForm text={text} onChange={change} />}
          <SourceEditor value={text} onChange={change} diagnostics={diagnostics} dark={theme === "dark"} label={t("editorView.source")} />
        </div>
        <div className="lr-editor-handle" role="separator" aria-orientation="vertical" onPointerDown={startResize} />
        <div className="lr-editor-preview" aria-label={t("editorView.preview")} role="region" style={{ minWidth: "20%" }}>
          {record ? (
            <QuestionDisplay
              record={record}
              options={{ showAnswer: true, showChoices: true, showSolution: true, answerInline: false, showAnalysis: true, library }}
            />
          ) : (
            <em>{t("editorView.parseFailed")}</em>
          )}
        </div>
      </div>
      <div className="lr-editor-diagnostics" role="region" aria-label={t("editorView.diagnostics", { count: errors, failed: "" })}>
        <h3>{t("editorView.diagnostics", { count: errors, failed: lintFailed ? t("editorView.diagnosticsFailed") : "" })}</h3>
        {errors === 0 ? (
          <p className="lr-muted">{lintFailed ? t("editorView.noLint") : t("editorView.noFindings")}</p>
        ) : (
          <ul>
            {diagnostics.map((d, i) => (
              <li key={i} data-severity={d.severity}>
                <span>{d.severity === "error" ? "✕" : "!"}</span> <span className="lr-mono">{d.line > 0 ? `L${d.line}` : "L–"}</span>{" "}
                <span className="lr-mono">{d.rule}</span> {d.message}
              </li>
            ))}
          </ul>
        )}
      </div>
      {leaving && (
        <Dialog title={t("editorView.leaveTitle")} description={t("editorView.leaveText")} onClose={() => setLeaving(false)}>
          {leaveError && <p className="lr-error-text">{leaveError}</p>}
          <div className="lr-modal-actions">
            {canSave && (
              <button
                type="button"
                className="lr-button lr-button-primary"
                disabled={saving}
                onClick={async () => {
                  if (await save()) onClose();
                  else setLeaveError(t("editorView.leaveSaveFailed"));
                }}
              >
                {t("editorView.saveAndLeave")}
              </button>
            )}
            <button type="button" className="lr-button" onClick={onClose}>
              {t("editorView.discard")}
            </button>
            <button type="button" className="lr-button" onClick={() => setLeaving(false)}>
              {t("editorView.keepEditing")}
            </button>
          </div>
        </Dialog>
      )}
    </section>
  );
}
