// A question edited as a form when its text allows, else as source. Every
// form change is written back into the text at once.
import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { useTheme } from "../../frame/theme";
import { useT } from "../../texts/react";
import { SourceEditor } from "../editor/SourceEditor";
import {
  choicesOf,
  labelProblem,
  markOption,
  newProblem,
  optionLetter,
  readDraft,
  removeProblem,
  withSolution,
  writeChecked,
  type Draft,
  type Option,
  type Part,
  type SubDraft,
  type SubKind,
} from "./draft";
import { Tooltip } from "../../frame/Tooltip";

export interface EditorState {
  mode: "source" | "structured";
  valid: boolean;
}

// Reasons a caller gives against some fields; they are ringed and named by them.
export interface FieldReasons {
  type?: string;
  stem?: string;
  answer?: string;
}

interface Props {
  value: string;
  // The new text and the text it was made from.
  onChange: (text: string, base: string) => void;
  onState?: (state: EditorState) => void;
  reasons?: FieldReasons;
  disabled?: boolean;
}

type T = ReturnType<typeof useT>;

function Text({
  label,
  value,
  onChange,
  multiline = true,
  reason,
  placeholder,
}: {
  label: string;
  value: string;
  onChange: (v: string) => void;
  multiline?: boolean;
  reason?: string;
  placeholder?: string;
}) {
  const id = useId();
  const common = {
    id,
    value,
    placeholder,
    "aria-label": reason ?? label,
    title: reason,
    "aria-invalid": reason ? true : undefined,
    className: reason ? "lr-se-invalid" : undefined,
    onChange: (e: { target: { value: string } }) => onChange(e.target.value),
  };
  return (
    <div className="lr-se-field">
      <label htmlFor={id}>{label}</label>
      {multiline ? <textarea rows={Math.min(8, Math.max(2, value.split("\n").length))} {...common} /> : <input {...common} />}
    </div>
  );
}

function Options({
  options,
  multi,
  onChange,
  names,
  canDelete,
  canAdd,
}: {
  options: Option[];
  multi: boolean;
  onChange: (o: Option[]) => void;
  names: { correct: (l: string) => string; content: (l: string) => string; remove: (l: string) => string; add: string };
  canDelete: boolean;
  canAdd: boolean;
}) {
  const group = useId();
  return (
    <div className="lr-se-options">
      {options.map((o, i) => {
        const letter = optionLetter(i);
        return (
          <div key={i} className="lr-se-option">
            <span className="lr-se-letter">{letter}</span>
            <label className="lr-se-check">
              <input
                type={multi ? "checkbox" : "radio"}
                name={group}
                checked={o.correct}
                aria-label={names.correct(letter)}
                onChange={(e) => onChange(markOption(options, i, e.target.checked, multi ? "multi" : "single"))}
              />
              <span aria-hidden>{names.correct("")}</span>
            </label>
            <input
              className="lr-se-option-text"
              value={o.text}
              aria-label={names.content(letter)}
              onChange={(e) => onChange(options.map((x, j) => (j === i ? { ...x, text: e.target.value } : x)))}
            />
            <button type="button" className="lr-icon-button" aria-label={names.remove(letter)} disabled={!canDelete} onClick={() => onChange(options.filter((_, j) => j !== i))}>
              ×
            </button>
          </div>
        );
      })}
      <button type="button" className="lr-button" disabled={!canAdd} onClick={() => onChange([...options, { text: "", correct: false }])}>
        {names.add}
      </button>
    </div>
  );
}

// The parts after the stem: blanks with the text after each, judge marks, options.
function replacePart(parts: Part[], i: number, p: Part): Part[] {
  return parts.map((x, j) => (j === i ? p : x));
}

function SubQuestion({ t, p, index, only, onChange, onRemove }: { t: T; p: SubDraft; index: number; only: boolean; onChange: (p: SubDraft) => void; onRemove: () => void }) {
  const n = index + 1;
  const set = (i: number, part: Part) => onChange({ ...p, parts: replacePart(p.parts, i, part) });
  let segment = 0;
  let blank = 0;
  const fields: ReactNode[] = [];
  p.parts.forEach((part, i) => {
    if (part.type === "text") {
      segment++;
      if (p.kind === "fill")
        fields.push(<Text key={i} label={t("structured.problemFillSegment", { problem: n, index: segment })} value={part.text} onChange={(v) => set(i, { ...part, text: v })} />);
      else if (i === 0) fields.push(<Text key={i} label={t("structured.problemStem")} value={part.text} onChange={(v) => set(i, { ...part, text: v })} />);
      else
        fields.push(<Text key={i} label={t("structured.problemSegment", { problem: n, index: segment })} value={part.text} onChange={(v) => set(i, { ...part, text: v })} />);
    } else if (part.type === "blank") {
      blank++;
      fields.push(<Text key={i} multiline={false} label={t("structured.problemBlank", { index: blank })} value={part.answer} onChange={(v) => set(i, { ...part, answer: v })} />);
    } else if (part.type === "judge") {
      fields.push(
        <label key={i} className="lr-se-check">
          <input type="checkbox" checked={part.value} onChange={(e) => set(i, { ...part, value: e.target.checked })} />
          {t("structured.judge")}
        </label>,
      );
    } else if (part.type === "choices") {
      fields.push(
        <Options
          key={i}
          options={part.options}
          multi
          canDelete={part.options.length > 1}
          canAdd={part.options.length < 26}
          onChange={(options) => set(i, { ...part, options })}
          names={{
            correct: (l) => (l ? t("structured.problemCorrect", { index: n, letter: l }) : t("structured.correct")),
            content: (l) => t("structured.problemOption", { index: n, letter: l }),
            remove: (l) => t("structured.problemDeleteOption", { index: n, letter: l }),
            add: t("structured.problemAddOption", { index: n }),
          }}
        />,
      );
    }
  });
  const solution = p.parts.find((x) => x.type === "solution");
  return (
    <section className="lr-se-problem" aria-label={t("structured.problem", { index: n })}>
      <header>
        <h4>{t("structured.problem", { index: n })}</h4>
        <button type="button" className="lr-button" disabled={only} onClick={onRemove}>
          {t("structured.deleteProblem", { index: n })}
        </button>
      </header>
      {fields}
      <Text
        label={t("structured.problemSolution")}
        value={solution && solution.type === "solution" ? solution.text : ""}
        onChange={(v) => onChange({ ...p, parts: withSolution(p.parts, v) })}
      />
      {p.after.trim() !== "" && <Text label={t("structured.problemAfter", { index: n })} value={p.after} onChange={(v) => onChange({ ...p, after: v })} />}
    </section>
  );
}

function Form({ t, d, update, reasons }: { t: T; d: Draft; update: (d: Draft) => void; reasons?: FieldReasons }) {
  const setParts = (parts: Part[]) => update({ ...d, parts });
  const stem = d.parts[0]?.type === "text" ? d.parts[0].text : "";
  const main: ReactNode[] = [];
  if (d.kind === "choice") {
    const i = d.parts.findIndex((p) => p.type === "choices");
    const options = choicesOf(d.parts) ?? [];
    main.push(
      <Tooltip key="options" text={reasons?.answer}>
        <div className={reasons?.answer ? "lr-se-invalid" : undefined} aria-label={reasons?.answer} role="group">
          <Options
            options={options}
            multi={d.mode === "multi" || /多选/.test(d.type)}
            canDelete
            canAdd
            onChange={(o) => setParts(replacePart(d.parts, i, { type: "choices", options: o }))}
            names={{
              correct: (l) => (l ? `${t("structured.correct")} ${l}` : t("structured.correct")),
              content: (l) => t("structured.option", { letter: l }),
              remove: (l) => t("structured.deleteOption", { letter: l }),
              add: t("structured.addOption"),
            }}
          />
        </div>
      </Tooltip>,
    );
  } else if (d.kind === "judge") {
    const i = d.parts.findIndex((p) => p.type === "judge");
    const part = d.parts[i];
    main.push(
      <Tooltip key="judge" text={reasons?.answer}>
        <label className={"lr-se-check" + (reasons?.answer ? " lr-se-invalid" : "")}>
          <input
            type="checkbox"
            aria-label={reasons?.answer ?? t("structured.judge")}
            checked={part?.type === "judge" && part.value}
            onChange={(e) => setParts(replacePart(d.parts, i, { type: "judge", value: e.target.checked }))}
          />
          {t("structured.judge")}
        </label>
      </Tooltip>,
    );
  } else if (d.kind === "fill") {
    let blank = 0;
    d.parts.forEach((part, i) => {
      if (part.type === "blank") {
        blank++;
        main.push(
          <Text
            key={i}
            multiline={false}
            label={t("structured.blank", { index: blank })}
            reason={reasons?.answer}
            value={part.answer}
            onChange={(v) => setParts(replacePart(d.parts, i, { ...part, answer: v }))}
          />,
        );
      } else if (part.type === "text" && i > 0 && d.parts[i - 1].type === "blank") {
        main.push(
          <Text key={i} label={t("structured.fillSegment", { index: blank + 1 })} value={part.text} onChange={(v) => setParts(replacePart(d.parts, i, { ...part, text: v }))} />,
        );
      }
    });
  } else if (d.kind === "solve") {
    main.push(<Text key="solution" label={t("structured.solution")} reason={reasons?.answer} value={d.solution} onChange={(v) => update({ ...d, solution: v })} />);
  } else {
    const add = (k: SubKind) => update({ ...d, problems: [...d.problems, newProblem(k)] });
    main.push(
      <section key="problems" className="lr-se-problems" aria-label={t("structured.problems")}>
        <h3>{t("structured.problems")}</h3>
        {d.problems.map((p, i) => (
          <SubQuestion
            key={i}
            t={t}
            p={p}
            index={i}
            only={d.problems.length === 1}
            onChange={(np) => update({ ...d, problems: d.problems.map((x, j) => (j === i ? np : x)) })}
            onRemove={() => update(removeProblem(d, i))}
          />
        ))}
        <div className="lr-se-row">
          {(["choice", "judge", "fill", "solve"] as const).map((k) => (
            <button key={k} type="button" className="lr-button" onClick={() => add(k)}>
              {t("structured.add" + k[0].toUpperCase() + k.slice(1))}
            </button>
          ))}
        </div>
      </section>,
    );
  }

  const problem = labelProblem(d.analyses);
  return (
    <div className="lr-se-form">
      <div className="lr-se-row">
        <Text multiline={false} label={t("structured.typeLabel")} reason={reasons?.type} value={d.type} onChange={(v) => update({ ...d, type: v })} />
        <Text multiline={false} label={t("structured.subject")} value={d.subject} onChange={(v) => update({ ...d, subject: v })} />
      </div>
      <Text label={t("structured.stem")} reason={reasons?.stem} value={stem} onChange={(v) => setParts(replacePart(d.parts, 0, { type: "text", text: v }))} />
      {main}
      <section className="lr-se-analyses" aria-label={t("structured.analyses")}>
        <h3>{t("structured.analyses")}</h3>
        {d.analyses.map((a, i) => {
          const set = (patch: Partial<typeof a>) => update({ ...d, analyses: d.analyses.map((x, j) => (j === i ? { ...x, ...patch } : x)) });
          return (
            <div key={i} className="lr-se-analysis">
              <input
                value={a.label}
                placeholder={t("structured.analysisLabel")}
                aria-label={t("structured.analysisLabel")}
                onChange={(e) => set({ label: e.target.value })}
              />
              <textarea rows={3} value={a.content} placeholder={t("structured.analysisContent")} aria-label={t("structured.analysisContent")} onChange={(e) => set({ content: e.target.value })} />
              <button type="button" className="lr-icon-button" aria-label={t("structured.deleteAnalysis", { label: a.label || t("structured.analysisLabel") })} onClick={() => update({ ...d, analyses: d.analyses.filter((_, j) => j !== i) })}>
                ×
              </button>
            </div>
          );
        })}
        {problem && (
          <p role="alert" className="lr-se-error">
            {t(problem === "space" ? "structured.labelSpace" : "structured.labelDuplicate")}
          </p>
        )}
        <button type="button" className="lr-button" onClick={() => update({ ...d, analyses: [...d.analyses, { label: "", content: "" }] })}>
          {t("structured.addAnalysis")}
        </button>
      </section>
    </div>
  );
}

const NO_DIAGNOSTICS: never[] = [];

export function StructuredEditor({ value, onChange, onState, reasons, disabled }: Props) {
  const t = useT("editor");
  const { theme } = useTheme();
  const [forced, setForced] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [draft, setDraft] = useState<Draft | null>(null);
  const [reason, setReason] = useState<string | null>(null);
  // The text the draft was read from or last written to.
  const [seen, setSeen] = useState<string | null>(null);

  // A text from outside is read anew; the editor's own write-backs are not.
  if (seen !== value) {
    const r = readDraft(value);
    setSeen(value);
    setDraft(r.ok ? r.draft : null);
    setReason(r.ok ? null : r.reason);
  }

  const mode = forced || !draft ? "source" : "structured";
  const valid = mode === "source" || (draft !== null && labelProblem(draft.analyses) === null);
  const stateRef = useRef(onState);
  stateRef.current = onState;
  useEffect(() => stateRef.current?.({ mode, valid }), [mode, valid]);

  const update = (d: Draft) => {
    setDraft(d);
    setError(null);
    if (labelProblem(d.analyses) !== null) return;
    const out = writeChecked(d);
    if (!out.ok) {
      setError(out.error);
      setForced(true);
      return;
    }
    setSeen(out.text);
    onChange(out.text, seen ?? value);
  };

  return (
    <div className="lr-structured" aria-disabled={disabled || undefined}>
      <label className="lr-se-check lr-se-toggle">
        <input
          type="checkbox"
          checked={mode === "source"}
          disabled={!draft}
          onChange={(e) => {
            setForced(e.target.checked);
            if (!e.target.checked) setError(null);
          }}
        />
        {t("structured.sourceToggle")}
      </label>
      {error && (
        <p role="alert" className="lr-se-error">
          {error}
        </p>
      )}
      {!draft && reason && !error && (
        <p role="status" className="lr-se-reason lr-muted">
          {reason}
        </p>
      )}
      {mode === "source" || !draft ? (
        <div className="lr-se-source">
          <SourceEditor value={value} onChange={(text) => onChange(text, seen ?? value)} diagnostics={NO_DIAGNOSTICS} dark={theme === "dark"} label={t("structured.sourceLabel")} />
        </div>
      ) : (
        <fieldset disabled={disabled} className="lr-se-fieldset">
          <Form t={t} d={draft} update={update} reasons={reasons} />
        </fieldset>
      )}
    </div>
  );
}
