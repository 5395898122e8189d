// A new question written in a form and stored by staging it and approving
// the staged item at once.
import { useCallback, useId, useRef, useState } from "react";
import { callCommand } from "../../frame/commands";
import { errorText, toAppError } from "../../frame/errors";
import { useLibrary } from "../../frame/library";
import { useWorkspace } from "../../frame/store";
import { useT } from "../../texts/react";
import { formatListField, parseListField, writeList, writeScalar } from "../editor/metaWriter";
import { Dialog } from "../library/Dialog";
import { parseQuestion, readMeta, splitList, unquote } from "../question/record";
import { useBrowser } from "../browser/state";
import { activeSubject, useTypeList } from "../browser/types";
import { setMetaValues } from "./draft";
import { mergeMeta, removeMetaKey } from "./merge";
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

const SCALARS = ["subject", "chapter", "difficulty", "source", "year"] as const;
const LISTS = ["tags", "points"] as const;

// The failure as the dialog shows it: the catalogue's text, with the code of a command failure.
export function failureText(e: unknown): string {
  const error = toAppError(e);
  const text = errorText(error);
  return error.kind === "command" && error.code && !text.includes(error.code) ? `${text}（${error.code}）` : text;
}

function MetaForm({ text, onChange, disabled }: { text: string; onChange: (text: string) => void; disabled: boolean }) {
  const t = useT("editor");
  const types = useTypeList().slice(1);
  const meta = readMeta(text);
  const value = (k: string) => unquote(meta.get(k) ?? "");
  const set = (key: string, written: string | null) => onChange(written === null ? removeMetaKey(text, key) : setMetaValues(text, [[key, written]]));
  const type = value("type");
  const listId = useId();
  const label = (k: string) => (k === "subject" ? t("structured.subject") : t("newQuestion." + k));
  return (
    <fieldset className="lr-nq-meta" disabled={disabled}>
      <label className="lr-se-field">
        <span>{t("newQuestion.type")}</span>
        <input list={listId} value={type} onChange={(e) => set("type", e.target.value.trim() === "" ? null : writeScalar(e.target.value))} />
        <datalist id={listId}>
          {types.map((name) => (
            <option key={name} value={name} />
          ))}
        </datalist>
      </label>
      {SCALARS.map((k) => (
        <label key={k} className="lr-se-field">
          <span>{label(k)}</span>
          <input value={value(k)} onChange={(e) => set(k, e.target.value.trim() === "" ? null : writeScalar(e.target.value))} />
        </label>
      ))}
      {LISTS.map((k) => (
        <label key={k} className="lr-se-field">
          <span>{label(k)}</span>
          <input
            defaultValue={formatListField(meta.has(k) ? splitList(meta.get(k)!) : [])}
            onBlur={(e) => {
              const items = parseListField(e.target.value, false);
              set(k, items.length ? writeList(items) : null);
            }}
          />
        </label>
      ))}
    </fieldset>
  );
}

export function NewQuestionDialog({ onClose }: { onClose: () => void }) {
  const t = useT("editor");
  const library = useLibrary();
  const store = useWorkspace();
  const { subjects } = useBrowser();
  const [text, setText] = useState(() => initialText(activeSubject(store.view.subject, subjects)));
  const [state, setState] = useState<EditorState>({ mode: "structured", valid: true });
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // Staged items of this dialog, kept across failed attempts until it is cancelled.
  const staged = useRef<string[]>([]);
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
    if (items.length) library.bumpData();
    onClose();
  };

  const stemBlank = parseQuestion(text).stem.trim() === "";
  return (
    <Dialog title={t("newQuestion.title")} description={t("newQuestion.description")} locked={saving} onClose={() => void cancel()} width={760}>
      <div className="lr-nq-body">
        <MetaForm text={text} onChange={setText} disabled={saving || !state.valid} />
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
