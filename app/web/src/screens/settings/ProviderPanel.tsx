// What the AI and OCR tabs of the settings dialog share: the load of the
// open library's provider settings, in which a newer load overtakes an older
// one, the props every card of a tab takes, the lines shown before the
// settings are there, and the form of a provider being added or edited.
import { useCallback, useEffect, useRef, useState } from "react";
import { useLibrary } from "../../frame/library";
import { type Run, useBusyRun } from "../../frame/useBusyRun";
import { useT } from "../../texts/react";

export type Translate = ReturnType<typeof useT>;

// What every card of a tab takes.
export interface PanelProps<D> {
  t: Translate;
  libPath: string;
  data: D;
  busy: boolean;
  run: Run;
  reload: () => Promise<void>;
}

// `read` answers the settings of the library, or undefined when `current()`
// turned false on its way (a newer load began); `failed` makes the text a
// failed load shows, and tells it. Both keep their identity between renders
// (useCallback), or every render loads again.
export function usePanelLoad<D>(
  read: (libPath: string, current: () => boolean) => Promise<D | undefined>,
  failed: (e: unknown) => string,
) {
  const { path } = useLibrary();
  const [data, setData] = useState<D | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const { busy, run } = useBusyRun();
  const seq = useRef(0);

  const load = useCallback(async () => {
    if (!path) return;
    const mine = ++seq.current;
    const current = () => mine === seq.current;
    setFailure(null);
    try {
      const loaded = await read(path, current);
      if (!current() || loaded === undefined) return;
      setData(loaded);
    } catch (e) {
      if (!current()) return;
      setFailure(failed(e));
    }
  }, [path, read, failed]);

  useEffect(() => {
    setData(null);
    void load();
  }, [load]);

  const update = useCallback((f: (d: D) => D) => setData((d) => (d ? f(d) : d)), []);
  return { path, data, update, failure, busy, run, load };
}

export function NoLibrary({ t }: { t: Translate }) {
  return <p className="lr-muted">{t("library:maintenance.noLibrary")}</p>;
}

export function Loading({ text }: { text: string }) {
  return (
    <p className="lr-muted" role="status">
      <span className="lr-spinner" aria-hidden /> {text}
    </p>
  );
}

// A member of a provider being added or edited: a text (hidden when
// secret), or its interface format, chosen among `formats`.
export type DraftField<D> = {
  [K in keyof D]: D[K] extends string
    ? { member: K; label: string } & ({ placeholder: string; secret?: boolean } | { formats: readonly (readonly [D[K], string])[] })
    : never;
}[keyof D];

// What a provider form is: its class, its members in order, and the texts
// of its cancel and save buttons.
export interface DraftSpec<D> {
  className: string;
  fields: readonly DraftField<D>[];
  cancel: string;
  save: string;
}

// The form of a provider being added or edited, then cancel and save;
// cancel drops the draft, and save waits until `canSave`.
export function DraftForm<D>({
  spec,
  draft,
  setDraft,
  canSave,
  onSave,
}: {
  spec: DraftSpec<D>;
  draft: D;
  setDraft: (draft: D | null) => void;
  canSave: boolean;
  onSave: () => unknown;
}) {
  const set = (member: keyof D, value: string) => setDraft({ ...draft, [member]: value });
  return (
    <form
      className={spec.className}
      onSubmit={(e) => {
        e.preventDefault();
        if (canSave) void onSave();
      }}
    >
      {spec.fields.map((f) =>
        "formats" in f ? (
          <FormatSelect
            key={String(f.member)}
            label={f.label}
            value={draft[f.member] as string}
            formats={f.formats as readonly (readonly [string, string])[]}
            onChange={(v) => set(f.member, v)}
          />
        ) : (
          <DraftInput
            key={String(f.member)}
            secret={f.secret}
            label={f.label}
            placeholder={f.placeholder}
            value={draft[f.member] as string}
            onChange={(v) => set(f.member, v)}
          />
        ),
      )}
      <div className="lr-field-row">
        <button type="button" className="lr-button" onClick={() => setDraft(null)}>
          {spec.cancel}
        </button>
        <button type="submit" className="lr-button lr-button-primary" disabled={!canSave}>
          {spec.save}
        </button>
      </div>
    </form>
  );
}

function DraftInput({
  label,
  placeholder,
  value,
  secret = false,
  onChange,
}: {
  label: string;
  placeholder: string;
  value: string;
  secret?: boolean;
  onChange: (value: string) => void;
}) {
  return (
    <input
      type={secret ? "password" : undefined}
      autoComplete={secret ? "off" : undefined}
      aria-label={label}
      placeholder={placeholder}
      value={value}
      onChange={(e) => onChange(e.target.value)}
    />
  );
}

function FormatSelect({
  label,
  value,
  formats,
  onChange,
}: {
  label: string;
  value: string;
  formats: readonly (readonly [string, string])[];
  onChange: (format: string) => void;
}) {
  return (
    <select aria-label={label} value={value} onChange={(e) => onChange(e.target.value)}>
      {formats.map(([f, name]) => (
        <option key={f} value={f}>
          {name}
        </option>
      ))}
    </select>
  );
}
