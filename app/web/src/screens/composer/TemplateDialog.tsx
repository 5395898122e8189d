// The dialog that creates or edits a user layout template.
import { useEffect, useState } from "react";
import { callCommand } from "../../frame/commands";
import { errorCode, errorMessage, sameCode } from "../../frame/errors";
import { toast } from "../../frame/toasts";
import { useT } from "../../texts/react";
import { Dialog } from "../library/Dialog";
import {
  NEW_TEMPLATE_FORM,
  SCENARIOS,
  TITLE_PRESETS,
  VARIANTS,
  templateFormError,
  templateWire,
  type TemplateForm,
  type TemplateInfo,
  type TitlePreset,
  type Variant,
} from "./plan";

export function TemplateDialog({
  root,
  editId,
  existing,
  reload,
  onSaved,
  onClose,
}: {
  root: string | null;
  editId: string | null;
  existing: readonly string[];
  reload: () => Promise<TemplateInfo[]>;
  onSaved: (t: TemplateInfo) => void;
  onClose: () => void;
}) {
  const t = useT("exam");
  const creating = editId === null;
  const [form, setForm] = useState<TemplateForm>({ ...NEW_TEMPLATE_FORM, id: editId ?? "" });
  const [busy, setBusy] = useState(!creating);
  const [failure, setFailure] = useState<string | null>(null);

  useEffect(() => {
    if (creating || !root) return;
    let live = true;
    callCommand("load_exam_template", { libraryRoot: root, id: editId })
      .then((r) => {
        if (!live) return;
        setForm({
          id: r.id,
          name: r.name ?? "",
          paper: r.paper ?? "a4",
          zihao: r.zihao ?? "-4",
          sealline: r.sealline === true,
          rawPreamble: r.rawPreamble ?? "",
          scenario: r.scenario ?? undefined,
          defaultVariant: r.defaultVariant ?? undefined,
          titlePreset: r.titlePreset ?? undefined,
        });
        setBusy(false);
      })
      .catch((e) => live && (setFailure(t("templates.loadFailed", { error: errorMessage(e) })), setBusy(false)));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const rule = templateFormError(form, creating, existing);
  const set = (patch: Partial<TemplateForm>) => setForm((f) => ({ ...f, ...patch }));

  const save = async () => {
    if (!root) return;
    setBusy(true);
    setFailure(null);
    try {
      if (creating) {
        const fresh = await reload();
        if (fresh.some((x) => x.id === form.id)) {
          setFailure(t("templates.rules.exists"));
          return;
        }
      }
      const saved = await callCommand("save_exam_template", {
        libraryRoot: root,
        id: form.id,
        wire: templateWire(form),
        createOnly: creating,
      });
      onSaved(saved);
    } catch (e) {
      const text = sameCode(errorCode(e), "E-CMD-TEMPLATE-EXISTS")
        ? t("templates.rules.exists")
        : t("templates.saveFailed", { error: errorMessage(e) });
      setFailure(text);
      toast.error(text);
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog title={t(creating ? "templates.dialogCreate" : "templates.dialogEdit")} onClose={onClose} locked={busy} width={520}>
      <div className="lr-template-form">
        <label className="lr-field">
          <span>{t("templates.id")}</span>
          <input value={form.id} readOnly={!creating} onChange={(e) => set({ id: e.target.value })} />
        </label>
        <label className="lr-field">
          <span>{t("templates.name")}</span>
          <input value={form.name} onChange={(e) => set({ name: e.target.value })} />
        </label>
        <label className="lr-field">
          <span>{t("templates.scenario")}</span>
          <select
            value={form.scenario ?? ""}
            onChange={(e) => {
              const s = SCENARIOS.find((x) => x.key === e.target.value);
              set(s ? { scenario: s.key, defaultVariant: s.variant, titlePreset: s.preset } : { scenario: undefined });
            }}
          >
            <option value="">{t("templates.scenarioGeneral")}</option>
            {SCENARIOS.map((s) => (
              <option key={s.key} value={s.key}>
                {t("templates.scenarios." + s.key)}
              </option>
            ))}
          </select>
        </label>
        <label className="lr-field">
          <span>{t("templates.defaultVariant")}</span>
          <select value={form.defaultVariant ?? ""} onChange={(e) => set({ defaultVariant: (e.target.value || undefined) as Variant | undefined })}>
            <option value="">{t("templates.unset")}</option>
            {VARIANTS.map((v) => (
              <option key={v} value={v}>
                {t("info.variants." + v)}
              </option>
            ))}
          </select>
        </label>
        <label className="lr-field">
          <span>{t("templates.defaultPreset")}</span>
          <select value={form.titlePreset ?? ""} onChange={(e) => set({ titlePreset: (e.target.value || undefined) as TitlePreset | undefined })}>
            <option value="">{t("templates.unset")}</option>
            {TITLE_PRESETS.map((p) => (
              <option key={p} value={p}>
                {t("presets." + p)}
              </option>
            ))}
          </select>
        </label>
        <label className="lr-field">
          <span>{t("templates.paper")}</span>
          <select value={form.paper} onChange={(e) => set({ paper: e.target.value })}>
            <option value="a4">A4</option>
            <option value="a3">A3</option>
          </select>
        </label>
        <label className="lr-field">
          <span>{t("templates.zihao")}</span>
          <input value={form.zihao} onChange={(e) => set({ zihao: e.target.value })} />
        </label>
        <label className="lr-check">
          <input type="checkbox" checked={form.sealline} onChange={(e) => set({ sealline: e.target.checked })} />
          {t("templates.sealline")}
        </label>
        <label className="lr-field">
          <span>{t("templates.preamble")}</span>
          <textarea rows={4} value={form.rawPreamble} onChange={(e) => set({ rawPreamble: e.target.value })} />
        </label>
        {rule && (
          <p className="lr-error-text" role="alert">
            {t("templates.rules." + rule)}
          </p>
        )}
        {failure && (
          <p className="lr-error-text" role="alert">
            {failure}
          </p>
        )}
      </div>
      <div className="lr-modal-actions">
        <button type="button" className="lr-button" disabled={busy} onClick={onClose}>
          {t("templates.cancel")}
        </button>
        <button type="button" className="lr-button lr-button-primary" disabled={!!rule || busy} onClick={() => void save()}>
          {t("templates.save")}
        </button>
      </div>
    </Dialog>
  );
}
