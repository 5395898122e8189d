// A new question written in a form and stored by staging it and approving
// the staged item at once.
import { useCallback, useRef, useState } from "react";
import { callCommand } from "../../frame/commands";
import { errorText, toAppError } from "../../frame/errors";
import { useLibrary } from "../../frame/library";
import { useWorkspace } from "../../frame/store";
import { useT } from "../../texts/react";
import "../editor/editor.css";
import { MetaForm } from "../editor/MetaForm";
import { writeScalar } from "../editor/metaWriter";
import { Dialog } from "../library/Dialog";
import { parseQuestion } from "../question/record";
import { useBrowser } from "../browser/state";
import { useInboxRevision } from "../inbox/state";
import { activeSubject, useConfiguredTypes } from "../browser/types";
import { mergeMeta } from "./merge";
import { OnlyOneQuestion, stageAndApprove } from "./saveFlow";
import { StructuredEditor, type EditorState } from "./StructuredEditor";

export function initialText(subject: string): string {
  return [
    "%%LORVIX-META v=0.1",
    "%% type: 单选题",
    `%% subject: ${writeScalar(subject)}`,
    "%% answer: [A]",
    "%%END-META",
    "",
    "\\begin{question}",
    "",
    "\\begin{choices}",
    "\\item*",
    "\\item",
    "\\end{choices}",
    "\\end{question}",
    "",
  ].join("\n");
}

// The failure as the dialog shows it: the catalogue's text, with the code of a command failure.
export function failureText(e: unknown): string {
  const error = toAppError(e);
  const text = errorText(error);
  return error.kind === "command" && error.code && !text.includes(error.code) ? `${text}（${error.code}）` : text;
}

export function NewQuestionDialog({ onClose }: { onClose: () => void }) {
  const t = useT("editor");
  const library = useLibrary();
  const store = useWorkspace();
  const { subjects } = useBrowser();
  const types = useConfiguredTypes();
  const [text, setText] = useState(() => initialText(activeSubject(store.view.subject, subjects)));
  const [state, setState] = useState<EditorState>({ mode: "structured", valid: true });
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // Staged items of this dialog, kept across failed attempts until it is cancelled.
  const staged = useRef<string[]>([]);
  const refreshInbox = useInboxRevision();
  const libPath = library.path;

  const fromEditor = useCallback((next: string, base: string) => setText((current) => mergeMeta(base, next, current)), []);

  const save = async () => {
    if (!libPath) return;
    setSaving(true);
    setError(null);
    try {
      const qid = await stageAndApprove(callCommand, libPath, text, staged.current);
      onClose();
      library.bumpData();
      refreshInbox();
      store.openQuestion(qid);
    } catch (e) {
      setError(e instanceof OnlyOneQuestion ? t("newQuestion.onlyOne") : failureText(e));
    } finally {
      setSaving(false);
    }
  };

  const cancel = async () => {
    const items = staged.current.splice(0);
    if (libPath) for (const itemId of items) await callCommand("import_discard", { libPath, itemId }).catch(() => undefined);
    if (items.length) {
      library.bumpData();
      refreshInbox();
    }
    onClose();
  };

  const stemBlank = parseQuestion(text).stem.trim() === "";
  return (
    <Dialog title={t("newQuestion.title")} description={t("newQuestion.description")} locked={saving} onClose={() => void cancel()} width={760}>
      <div className="lr-nq-body">
        <fieldset className="lr-nq-meta" disabled={saving || !state.valid}>
          <MetaForm text={text} onChange={setText} types={types} />
        </fieldset>
        <StructuredEditor value={text} onChange={fromEditor} onState={setState} disabled={saving} />
      </div>
      {error && (
        <p role="alert" className="lr-se-error">
          {error}
        </p>
      )}
      <div className="lr-modal-actions">
        <button type="button" className="lr-button" disabled={saving} onClick={() => void cancel()}>
          {t("newQuestion.cancel")}
        </button>
        <button type="button" className="lr-button lr-button-primary" disabled={saving || stemBlank || !state.valid} onClick={() => void save()}>
          {saving ? t("newQuestion.saving") : t("newQuestion.save")}
        </button>
      </div>
    </Dialog>
  );
}
