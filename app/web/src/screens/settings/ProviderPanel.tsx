// What the AI and OCR tabs of the settings dialog share: the load of the
// open library's provider settings, in which a newer load overtakes an older
// one, the props every card of a tab takes, and the lines shown before the
// settings are there.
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

// A text member of a provider being added or edited.
export function DraftInput({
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

// The interface format of a provider being added or edited.
export function FormatSelect<F extends string>({
  label,
  value,
  formats,
  onChange,
}: {
  label: string;
  value: F;
  formats: readonly (readonly [F, string])[];
  onChange: (format: F) => void;
}) {
  return (
    <select aria-label={label} value={value} onChange={(e) => onChange(e.target.value as F)}>
      {formats.map(([f, name]) => (
        <option key={f} value={f}>
          {name}
        </option>
      ))}
    </select>
  );
}

// Cancel and save under a provider form; save submits it.
export function DraftButtons({
  cancel,
  save,
  disabled,
  onCancel,
}: {
  cancel: string;
  save: string;
  disabled: boolean;
  onCancel: () => void;
}) {
  return (
    <div className="lr-field-row">
      <button type="button" className="lr-button" onClick={onCancel}>
        {cancel}
      </button>
      <button type="submit" className="lr-button lr-button-primary" disabled={disabled}>
        {save}
      </button>
    </div>
  );
}
