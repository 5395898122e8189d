// The META form: every change rewrites the text's block in place. List
// fields are edited as one line and read back when the field is left.
import { useId, useMemo, useState } from "react";
import { useT } from "../../texts/react";
import { FIELDS, TYPE_SUGGESTIONS, formFromText, type Field } from "./metaForm";
import { POSITIONAL_LISTS, applyMetaForm, formatListField, parseListField, type ListKey, type MetaForm as Form, type ScalarKey } from "./metaWriter";

function ListInput({ field, example, items, onCommit, id }: { field: Field; example: string; items: string[] | undefined; onCommit: (items: string[]) => void; id: string }) {
  const shown = items === undefined ? "" : formatListField(items);
  const [draft, setDraft] = useState<string | null>(null);
  return (
    <input
      id={id}
      className="lr-meta-input"
      value={draft ?? shown}
      placeholder={example}
      onFocus={() => setDraft(shown)}
      onChange={(e) => setDraft(e.target.value)}
      onBlur={() => {
        const line = draft ?? shown;
        setDraft(null);
        if (line === shown) return;
        onCommit(parseListField(line, POSITIONAL_LISTS.has(field.key as ListKey)));
      }}
    />
  );
}

// Written on every key; while focused the field shows what was typed, since
// the block keeps values trimmed (a space typed after a comma stays visible).
function ScalarInput({ id, field, example, list, value, onChange }: { id: string; field: Field; example: string; list?: string; value: string; onChange: (v: string) => void }) {
  const [draft, setDraft] = useState<string | null>(null);
  return (
    <input
      id={id}
      className="lr-meta-input"
      readOnly={field.kind === "readonly"}
      list={list}
      placeholder={example}
      value={draft ?? value}
      onChange={(e) => {
        setDraft(e.target.value);
        onChange(e.target.value);
      }}
      onBlur={() => setDraft(null)}
    />
  );
}

// `types` replaces the built-in type suggestions (the new-question dialog passes the configured ones).
export function MetaForm({ text, onChange, types }: { text: string; onChange: (text: string) => void; types?: readonly string[] }) {
  const t = useT("editor");
  const base = useId();
  const form = useMemo(() => formFromText(text), [text]);
  const write = (next: Form) => {
    const written = applyMetaForm(text, next);
    if (written !== text) onChange(written);
  };
  return (
    <div className="lr-meta-form" role="group" aria-label={t("metaForm.label")}>
      <datalist id={base + "types"}>
        {(types ?? TYPE_SUGGESTIONS.flatMap(([, names]) => names)).map((n) => (
          <option key={n} value={n} />
        ))}
      </datalist>
      {FIELDS.map((field) => {
        const id = base + field.key;
        const list = field.kind === "list" || field.kind === "positional";
        // An example, marked as one: an empty field must not read as holding it.
        const example = t("metaForm.example", { example: t("metaForm.examples." + field.key) });
        return (
          <div key={field.key} className="lr-meta-field">
            <label htmlFor={id}>{t("metaForm." + field.key)}</label>
            {list ? (
              <ListInput
                id={id}
                field={field}
                example={example}
                items={form.lists[field.key as ListKey]}
                onCommit={(items) => write({ ...form, lists: { ...form.lists, [field.key]: items } })}
              />
            ) : (
              <ScalarInput
                id={id}
                field={field}
                example={example}
                list={field.kind === "suggest" ? base + "types" : undefined}
                value={(field.key === "answer" ? form.answer : form.scalars[field.key as ScalarKey]) ?? ""}
                onChange={(v) => write(field.key === "answer" ? { ...form, answer: v } : { ...form, scalars: { ...form.scalars, [field.key]: v } })}
              />
            )}
          </div>
        );
      })}
    </div>
  );
}
