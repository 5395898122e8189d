// The filter panel under the toolbar; every change applies at once (typed
// numbers and texts 300 ms after the last key).
import { useEffect, useRef, useState } from "react";
import { setting, useSetting } from "../../frame/settings";
import { useWorkspace } from "../../frame/store";
import { useT } from "../../texts/react";
import { chapterOptions, chapterTree, normaliseFilters, type Filters } from "./filters";
import { useTypeList } from "./types";
import { useBrowser } from "./state";

export const TYPED_DELAY_MS = 300;

export interface Preset {
  name: string;
  filters: Filters;
}

export const PRESETS = setting<Preset[]>("lr-question-filter-presets", [], (v) =>
  Array.isArray(v)
    ? v
        .filter((p) => p && typeof p.name === "string" && typeof p.filters === "object" && p.filters !== null)
        .map((p) => ({ name: p.name as string, filters: normaliseFilters(p.filters) }))
    : undefined,
);

export function savePreset(list: readonly Preset[], name: string, filters: Filters): Preset[] {
  return [...list.filter((p) => p.name !== name), { name, filters: normaliseFilters(filters as unknown as Record<string, unknown>) }];
}

// A typed field: applied after a pause, or when it goes away; a value that
// does not parse marks the field and is not applied.
function TypedField({
  label,
  value,
  parse,
  apply,
  step,
}: {
  label: string;
  value: string;
  parse: (text: string) => { ok: boolean; value: unknown };
  apply: (v: unknown) => void;
  step?: number;
}) {
  const t = useT("library");
  const [text, setText] = useState(value);
  const pending = useRef<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const latest = useRef({ parse, apply });
  latest.current = { parse, apply };
  useEffect(() => setText(value), [value]);
  const flush = () => {
    if (pending.current === null) return;
    const p = latest.current.parse(pending.current);
    pending.current = null;
    if (p.ok) latest.current.apply(p.value);
  };
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
    flush();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const invalid = !parse(text).ok;
  return (
    <label className="lr-filter-field">
      <span>{label}</span>
      <input
        value={text}
        inputMode={step !== undefined ? "decimal" : undefined}
        aria-invalid={invalid || undefined}
        aria-describedby={undefined}
        onChange={(e) => {
          setText(e.target.value);
          pending.current = e.target.value;
          if (timer.current) clearTimeout(timer.current);
          timer.current = setTimeout(flush, TYPED_DELAY_MS);
        }}
      />
      {invalid && <span className="lr-error-text lr-small">{t("filter.invalidNumber")}</span>}
    </label>
  );
}

const intOrEmpty = (s: string) => (s.trim() === "" ? { ok: true, value: undefined } : /^[+-]?\d+$/.test(s.trim()) ? { ok: true, value: Number(s) } : { ok: false, value: null });
const numOrEmpty = (s: string) => {
  if (s.trim() === "") return { ok: true, value: undefined };
  const n = Number(s);
  return Number.isFinite(n) ? { ok: true, value: n } : { ok: false, value: null };
};
const anyText = (s: string) => ({ ok: true, value: s });

function Checklist({ label, options, chosen, onChange }: { label: string; options: { name: string; count?: number }[]; chosen: string[]; onChange: (v: string[]) => void }) {
  const t = useT("library");
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const shown = options.filter((o) => o.name.toLowerCase().includes(search.toLowerCase()));
  return (
    <div className="lr-multi">
      {chosen.map((v) => (
        <span key={v} className="lr-tag">
          {v}
          <button type="button" className="lr-chip-remove" aria-label={t("filter.remove", { value: v })} onClick={() => onChange(chosen.filter((x) => x !== v))}>
            ×
          </button>
        </span>
      ))}
      <button type="button" className="lr-link" onClick={() => setOpen((o) => !o)}>
        {chosen.length ? t("filter.add") : t("filter.choose", { label })}
      </button>
      {open && (
        <div className="lr-checklist">
          <input placeholder={t("filter.search", { label })} aria-label={t("filter.search", { label })} value={search} onChange={(e) => setSearch(e.target.value)} />
          {options.length === 0 ? (
            <p className="lr-muted">{t("filter.noOptions")}</p>
          ) : shown.length === 0 ? (
            <p className="lr-muted">{t("filter.noMatch")}</p>
          ) : (
            shown.map((o) => (
              <label key={o.name} className="lr-check">
                <input
                  type="checkbox"
                  checked={chosen.includes(o.name)}
                  onChange={(e) => onChange(e.target.checked ? [...chosen, o.name] : chosen.filter((x) => x !== o.name))}
                />
                {o.name} {o.count !== undefined && <span className="lr-muted">{o.count}</span>}
              </label>
            ))
          )}
        </div>
      )}
    </div>
  );
}

function Range({ label, lo, hi, min, max, apply, names }: { label: string; lo?: number; hi?: number; min: number; max: number; apply: (lo: number, hi: number) => void; names: [string, string] }) {
  const [a, setA] = useState(lo ?? min);
  const [b, setB] = useState(hi ?? max);
  useEffect(() => {
    setA(lo ?? min);
    setB(hi ?? max);
  }, [lo, hi, min, max]);
  const commit = () => apply(Math.min(a, b), Math.max(a, b));
  return (
    <div className="lr-filter-field">
      <span>
        {label} <span className="lr-muted">{`${Math.min(a, b)} – ${Math.max(a, b)}`}</span>
      </span>
      <input type="range" min={min} max={max} step={1} value={a} aria-label={names[0]} onChange={(e) => setA(Number(e.target.value))} onPointerUp={commit} onKeyUp={commit} />
      <input type="range" min={min} max={max} step={1} value={b} aria-label={names[1]} onChange={(e) => setB(Number(e.target.value))} onPointerUp={commit} onKeyUp={commit} />
    </div>
  );
}

function TriState({ label, value, set }: { label: string; value: boolean | undefined; set: (v: boolean | undefined) => void }) {
  const t = useT("library");
  return (
    <label className="lr-filter-field">
      <span>{label}</span>
      <select value={value === undefined ? "" : value ? "yes" : "no"} onChange={(e) => set(e.target.value === "" ? undefined : e.target.value === "yes")}>
        <option value="">{t("filter.any")}</option>
        <option value="yes">{t("filter.yes")}</option>
        <option value="no">{t("filter.no")}</option>
      </select>
    </label>
  );
}

export function FilterPanel() {
  const t = useT("library");
  const { view, setFilters, clearFilters, setType } = useWorkspace();
  const { facets } = useBrowser();
  const types = useTypeList();
  const f = view.filters as Filters;
  const [presets, setPresets] = useSetting(PRESETS);
  const [presetName, setPresetName] = useState("");
  const patch = (p: Partial<Filters>) => setFilters((old) => ({ ...old, ...p }));
  const chapters = chapterOptions(chapterTree(facets.chapters));
  const str = (v: number | undefined) => (v === undefined ? "" : String(v));
  return (
    <section className="lr-filter-panel" aria-label={t("filter.title")}>
      <div className="lr-filter-grid">
        <div className="lr-filter-field">
          <span>{t("filter.types")}</span>
          <Checklist label={t("filter.types")} options={types.slice(1).map((name) => ({ name }))} chosen={f.types ?? []} onChange={(types) => patch({ types })} />
        </div>
        <label className="lr-filter-field">
          <span>{t("filter.chapter")}</span>
          <select value={f.chapter ?? ""} onChange={(e) => patch({ chapter: e.target.value || undefined })}>
            <option value="">{t("filter.allChapters")}</option>
            {chapters.map((c) => (
              <option key={c} value={c}>
                {c}
              </option>
            ))}
          </select>
        </label>
        <Range label={t("filter.difficulty")} lo={f.difficultyMin} hi={f.difficultyMax} min={0} max={100} names={[t("filter.difficultyMin"), t("filter.difficultyMax")]} apply={(a, b) => patch({ difficultyMin: a, difficultyMax: b })} />
        <Range label={t("filter.accuracy")} lo={f.accuracyMin} hi={f.accuracyMax} min={0} max={100} names={[t("filter.accuracyMin"), t("filter.accuracyMax")]} apply={(a, b) => patch({ accuracyMin: a, accuracyMax: b })} />
        <TypedField label={t("filter.yearMin")} value={str(f.yearMin)} parse={intOrEmpty} apply={(v) => patch({ yearMin: v as number | undefined })} />
        <TypedField label={t("filter.yearMax")} value={str(f.yearMax)} parse={intOrEmpty} apply={(v) => patch({ yearMax: v as number | undefined })} />
        <TypedField label={t("filter.scoreMin")} value={str(f.scoreMin)} step={0.5} parse={numOrEmpty} apply={(v) => patch({ scoreMin: v as number | undefined })} />
        <TypedField label={t("filter.scoreMax")} value={str(f.scoreMax)} step={0.5} parse={numOrEmpty} apply={(v) => patch({ scoreMax: v as number | undefined })} />
        <TypedField label={t("filter.source")} value={f.source ?? ""} parse={anyText} apply={(v) => patch({ source: v as string })} />
        <TypedField label={t("filter.point")} value={f.knowledgePoint ?? ""} parse={anyText} apply={(v) => patch({ knowledgePoint: v as string })} />
        <div className="lr-filter-field">
          <span>{t("filter.points")}</span>
          {facets.points.length === 0 ? (
            <span className="lr-muted">{t("filter.noPoints")}</span>
          ) : (
            <Checklist label={t("filter.points")} options={facets.points} chosen={f.knowledgePoints ?? []} onChange={(knowledgePoints) => patch({ knowledgePoints })} />
          )}
          <label className="lr-check">
            <input type="checkbox" checked={f.knowledgePointMode === "any"} onChange={(e) => patch({ knowledgePointMode: e.target.checked ? "any" : undefined })} />
            {t("filter.anyMode")}
          </label>
        </div>
        <TriState label={t("filter.answer")} value={f.hasAnswer} set={(v) => patch({ hasAnswer: v })} />
        <TriState label={t("filter.analysis")} value={f.hasAnalysis} set={(v) => patch({ hasAnalysis: v })} />
        <div className="lr-filter-field">
          <span>{t("filter.contains")}</span>
          {(["hasImage", "hasTable", "hasMedia"] as const).map((k) => (
            <label key={k} className="lr-check">
              <input type="checkbox" checked={f[k] === true} onChange={(e) => patch({ [k]: e.target.checked ? true : undefined })} />
              {t("filter." + k)}
            </label>
          ))}
        </div>
        <div className="lr-filter-field">
          <span>{t("filter.tags")}</span>
          {facets.tags.length === 0 ? (
            <span className="lr-muted">{t("filter.noTags")}</span>
          ) : (
            <Checklist label={t("filter.tags")} options={facets.tags} chosen={f.tags} onChange={(tags) => patch({ tags })} />
          )}
          <label className="lr-check">
            <input type="checkbox" checked={f.tagMode === "any"} onChange={(e) => patch({ tagMode: e.target.checked ? "any" : undefined })} />
            {t("filter.anyMode")}
          </label>
        </div>
        <div className="lr-filter-field">
          <span>{t("filter.excludeTags")}</span>
          <Checklist label={t("filter.excludeTags")} options={facets.tags} chosen={f.excludeTags ?? []} onChange={(excludeTags) => patch({ excludeTags })} />
        </div>
        <div className="lr-filter-field">
          <span>{t("filter.presets")}</span>
          {presets.length === 0 && <span className="lr-muted">{t("filter.noPresets")}</span>}
          {presets.map((p) => (
            <span key={p.name} className="lr-tag">
              <button
                type="button"
                className="lr-link"
                onClick={() => {
                  const { chapter, ...rest } = p.filters;
                  setFilters(chapter && chapters.includes(chapter) ? p.filters : { ...rest, tags: rest.tags ?? [] });
                }}
              >
                {p.name}
              </button>
              <button type="button" className="lr-chip-remove" aria-label={t("filter.deletePreset", { name: p.name })} onClick={() => setPresets((l) => l.filter((x) => x.name !== p.name))}>
                ×
              </button>
            </span>
          ))}
          <div className="lr-field-row">
            <input aria-label={t("filter.presetName")} placeholder={t("filter.presetName")} value={presetName} onChange={(e) => setPresetName(e.target.value)} />
            <button type="button" className="lr-button" disabled={presetName.trim() === ""} onClick={() => setPresets((l) => savePreset(l, presetName.trim(), f))}>
              {t("filter.savePreset")}
            </button>
          </div>
        </div>
      </div>
      <button
        type="button"
        className="lr-button"
        onClick={() => {
          clearFilters();
          setType("全部");
        }}
      >
        {t("filter.clear")}
      </button>
    </section>
  );
}
