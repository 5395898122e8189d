// "试卷信息": name, subject, date, duration, total, variant, template and notice.
import { memo, useState } from "react";
import { callCommand } from "../../frame/commands";
import { errorMessage } from "../../frame/errors";
import { confirmDialog } from "../../frame/shell";
import { toast } from "../../frame/toasts";
import { useT } from "../../texts/react";
import { BUILTIN_DEFAULT, scoreSum, typedDuration, VARIANTS, type ExamPlanWire, type SetPlan, type TemplateInfo } from "./plan";
import { TemplateDialog } from "./TemplateDialog";
import type { Templates } from "./templates";
import { Tooltip } from "../../frame/Tooltip";

export function overridePath(root: string | null, id: string): string {
  return `${root ?? ""}/.templates/exam-zh/_layouts/${id}.json`;
}

export const PaperInfo = memo(function PaperInfo({ plan, setPlan, templates }: { plan: ExamPlanWire; setPlan: SetPlan; templates: Templates }) {
  const t = useT("exam");
  const [durationText, setDurationText] = useState(plan.durationMin === undefined ? "" : String(plan.durationMin));
  const [dialog, setDialog] = useState<null | { mode: "create" } | { mode: "edit"; id: string }>(null);
  const sum = scoreSum(plan);
  const field = <K extends keyof ExamPlanWire>(k: K, v: ExamPlanWire[K] | undefined) =>
    setPlan((p) => {
      const next = { ...p };
      if (v === undefined) delete next[k];
      else next[k] = v as ExamPlanWire[K];
      return next;
    });

  return (
    <section className="lr-composer-section lr-paper-info" aria-label={t("info.heading")}>
      <h3>{t("info.heading")}</h3>
      <div className="lr-form-grid">
        <label className="lr-field">
          <span>
            {t("info.name")} <span className="lr-required">*</span>
          </span>
          <input
            value={plan.name}
            maxLength={80}
            placeholder={t("info.namePlaceholder")}
            onChange={(e) => field("name", e.target.value)}
          />
        </label>
        <label className="lr-field">
          <span>{t("info.subject")}</span>
          <Tooltip text={t("info.subjectHint")}>
            <input value={plan.subject} readOnly />
          </Tooltip>
        </label>
        <label className="lr-field">
          <span>{t("info.date")}</span>
          <input type="date" value={plan.examDate ?? ""} onChange={(e) => field("examDate", e.target.value || undefined)} />
        </label>
        <label className="lr-field">
          <span>{t("info.duration")}</span>
          <input
            type="number"
            min={1}
            max={600}
            value={durationText}
            onChange={(e) => {
              setDurationText(e.target.value);
              field("durationMin", typedDuration(e.target.value));
            }}
          />
        </label>
        <Tooltip text={t("info.totalTip")}>
          <label className="lr-field">
            <span>{t("info.total")}</span>
            <output aria-label={t("info.total")}>
              {sum}
              {plan.totalScore !== sum && <span className="lr-muted"> {t("info.totalMismatch", { input: plan.totalScore })}</span>}
            </output>
          </label>
        </Tooltip>
      </div>
      <div className="lr-field">
        <span>{t("info.variant")}</span>
        <div role="radiogroup" aria-label={t("info.variant")} className="lr-segmented">
          {VARIANTS.map((v) => (
            <button key={v} type="button" role="radio" aria-checked={plan.variant === v} onClick={() => field("variant", v)}>
              {t("info.variants." + v)}
            </button>
          ))}
        </div>
      </div>
      <TemplateChoice template={plan.template} templates={templates} onDialog={setDialog} />
      <label className="lr-field">
        <span>{t("info.notice")}</span>
        <textarea
          rows={2}
          value={plan.notice ?? ""}
          placeholder={t("info.noticePlaceholder")}
          onChange={(e) => field("notice", e.target.value === "" ? undefined : e.target.value)}
        />
      </label>
      {dialog && (
        <TemplateDialog
          root={templates.root}
          editId={dialog.mode === "edit" ? dialog.id : null}
          existing={templates.list.map((x) => x.id)}
          reload={templates.reload}
          onSaved={(saved) => {
            templates.bump();
            void templates.reload().then((list) => templates.choose(list.find((x) => x.id === saved.id) ?? saved));
            toast.success(t("templates.saved"));
            setDialog(null);
          }}
          onClose={() => setDialog(null)}
        />
      )}
    </section>
  );
});

const TemplateChoice = memo(function TemplateChoice({
  template,
  templates,
  onDialog,
}: {
  template: string | undefined;
  templates: Templates;
  onDialog: (d: { mode: "create" } | { mode: "edit"; id: string }) => void;
}) {
  const t = useT("exam");
  const { list, chosen, root } = templates;
  const id = template ?? "default";
  const scenarioName = (x: TemplateInfo) => t("templates.scenarios." + x.scenario, { defaultValue: x.name });
  const presets = list.filter((x) => x.source === "builtin" && x.scenario);
  const others = list.filter((x) => !(x.source === "builtin" && x.scenario));
  const remove = async () => {
    if (!root || !(await confirmDialog(t("templates.deleteConfirm", { id })))) return;
    try {
      await callCommand("delete_exam_template", { libraryRoot: root, id });
      templates.bump();
      await templates.reload();
      toast.success(t("templates.deleted"));
      if (template === id) templates.choose(BUILTIN_DEFAULT);
    } catch (e) {
      toast.error(t("templates.deleteFailed", { error: errorMessage(e) }));
    }
  };
  return (
    <div className="lr-field">
      <label>
        <span>{t("info.template")}</span>
        <select
          aria-label={t("info.template")}
          value={id}
          onChange={(e) => {
            const picked = list.find((x) => x.id === e.target.value);
            if (picked) templates.choose(picked);
          }}
        >
          {!chosen && <option value={id}>{t("templates.unknownOption", { id })}</option>}
          {presets.length > 0 && (
            <optgroup label={t("templates.scenarioGroup")}>
              {presets.map((x) => (
                <option key={x.id} value={x.id}>
                  {scenarioName(x)}
                </option>
              ))}
            </optgroup>
          )}
          <optgroup label={t("templates.otherGroup")}>
            {others.map((x) => (
              <option key={x.id} value={x.id}>
                {x.name || x.id}
              </option>
            ))}
          </optgroup>
        </select>
      </label>
      {!chosen && (
        <Tooltip text={t("templates.unknownTip", { templateId: id })}>
          <span className="lr-badge-warn">{t("templates.unknown")}</span>
        </Tooltip>
      )}
      {chosen?.badOverride && (
        <Tooltip text={t("templates.badOverrideTip", { path: overridePath(root, id) })}>
          <button type="button" className="lr-badge-warn" onClick={() => void navigator.clipboard?.writeText(overridePath(root, id)).catch(() => {})}>
            {t("templates.badOverride")}
          </button>
        </Tooltip>
      )}
      {chosen?.source === "builtin" && chosen.scenario && (
        <p className="lr-muted lr-small">{t("templates.scenarioDescriptions." + chosen.scenario, { defaultValue: "" })}</p>
      )}
      <div className="lr-field-row">
        <button type="button" className="lr-button" disabled={!root} onClick={() => onDialog({ mode: "create" })}>
          {t("templates.create")}
        </button>
        {chosen?.source === "user" && (
          <button type="button" className="lr-button" onClick={() => onDialog({ mode: "edit", id })}>
            {t("templates.edit")}
          </button>
        )}
        {(chosen?.source === "user" || chosen?.badOverride) && (
          <button type="button" className="lr-button" onClick={() => void remove()}>
            {t("templates.delete")}
          </button>
        )}
      </div>
    </div>
  );
});
