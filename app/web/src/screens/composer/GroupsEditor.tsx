// The groups of the plan: titles, instructions, items with their scores,
// reordering by drag within a group.
import { memo, useState } from "react";
import { useT } from "../../texts/react";
import { Markup } from "../question/Display";
import type { QuestionRecord } from "../question/record";
import { itemCount, moveItem, newGroupTitle, typedScore, withoutGroup, type ExamPlanWire, type SetPlan } from "./plan";
import { Tooltip } from "../../frame/Tooltip";

// Drawn again only when the groups change, not while the title is typed.
export const GroupsEditor = memo(function GroupsEditor({
  groups,
  setPlan,
  record,
  library,
}: {
  groups: ExamPlanWire["groups"];
  setPlan: SetPlan;
  record: (qid: string) => QuestionRecord | undefined;
  library: string | null;
}) {
  const t = useT("exam");
  const [drag, setDrag] = useState<Drag>(null);
  const editGroup = (gi: number, patch: Partial<ExamPlanWire["groups"][number]>) =>
    setPlan((p) => ({ ...p, groups: p.groups.map((g, i) => (i === gi ? { ...g, ...patch } : g)) }));

  return (
    <section className="lr-composer-section lr-groups" aria-label={t("groups.heading", { groups: groups.length, items: itemCount({ groups }) })}>
      <div className="lr-section-head">
        <h3>{t("groups.heading", { groups: groups.length, items: itemCount({ groups }) })}</h3>
        <button
          type="button"
          className="lr-button"
          onClick={() => setPlan((p) => ({ ...p, groups: [...p.groups, { title: newGroupTitle(p.groups.length), items: [] }] }))}
        >
          {t("groups.add")}
        </button>
      </div>
      {groups.length === 0 && <p className="lr-muted">{t("groups.none")}</p>}
      {groups.map((g, gi) => (
        <div key={gi} className="lr-group" data-group={gi}>
          <div className="lr-group-head">
            <input
              aria-label={t("groups.titlePlaceholder")}
              className="lr-group-title"
              value={g.title}
              placeholder={t("groups.titlePlaceholder")}
              onChange={(e) => editGroup(gi, { title: e.target.value })}
            />
            <span className="lr-group-subtotal">{t("groups.subtotal", { score: g.items.reduce((n, i) => n + i.score, 0) })}</span>
            <button
              type="button"
              className="lr-button lr-button-danger"
              onClick={() => setPlan((p) => withoutGroup(p, gi))}
            >
              {t("groups.delete")}
            </button>
          </div>
          <input
            className="lr-group-instruction"
            aria-label={t("groups.instructionPlaceholder")}
            value={g.instruction ?? ""}
            placeholder={t("groups.instructionPlaceholder")}
            onChange={(e) => {
              const v = e.target.value;
              setPlan((p) => ({
                ...p,
                groups: p.groups.map((x, i) => {
                  if (i !== gi) return x;
                  const { instruction: _old, ...rest } = x;
                  void _old;
                  return v ? { ...rest, instruction: v, items: x.items } : rest;
                }),
              }));
            }}
          />
          {g.items.length === 0 && <p className="lr-muted lr-small">{t("groups.emptyGroup")}</p>}
          <ol className="lr-group-items">
            {g.items.map((it, ii) => (
              <GroupItem
                key={it.qid}
                group={gi}
                index={ii}
                item={it}
                rec={record(it.qid)}
                library={library}
                setPlan={setPlan}
                drag={drag}
                setDrag={setDrag}
              />
            ))}
          </ol>
        </div>
      ))}
    </section>
  );
});

type Items = ExamPlanWire["groups"][number]["items"];
type Drag = { group: number; item: number } | null;

function editItems(setPlan: SetPlan, gi: number, f: (items: Items) => Items) {
  setPlan((p) => ({ ...p, groups: p.groups.map((g, i) => (i === gi ? { ...g, items: f(g.items) } : g)) }));
}

// One question of a group. Unchanged questions are not drawn again while
// the teacher types elsewhere in the composer.
const GroupItem = memo(function GroupItem({
  group: gi,
  index: ii,
  item: it,
  rec,
  library,
  setPlan,
  drag,
  setDrag,
}: {
  group: number;
  index: number;
  item: Items[number];
  rec: QuestionRecord | undefined;
  library: string | null;
  setPlan: SetPlan;
  drag: Drag;
  setDrag: (d: Drag) => void;
}) {
  const t = useT("exam");
  return (
    <li
      className="lr-group-item"
      data-qid={it.qid}
      draggable
      onDragStart={(e) => {
        setDrag({ group: gi, item: ii });
        e.dataTransfer.effectAllowed = "move";
      }}
      onDragOver={(e) => drag?.group === gi && e.preventDefault()}
      onDrop={(e) => {
        e.preventDefault();
        if (drag && drag.group === gi) setPlan((p) => moveItem(p, drag, { group: gi, item: drag.item < ii ? ii + 1 : ii }));
        setDrag(null);
      }}
      onDragEnd={() => setDrag(null)}
    >
      <Tooltip text={t("groups.drag")}>
        <span className="lr-drag-handle" aria-hidden>
          ⋮⋮
        </span>
      </Tooltip>
      <span className="lr-group-item-stem">{rec ? <Markup text={rec.stem} ctx={{ id: it.qid, library, query: "" }} /> : t("groups.notLoaded")}</span>
      <ScoreField
        value={it.score}
        label={t("groups.score")}
        onChange={(score) => editItems(setPlan, gi, (items) => items.map((x, i) => (i === ii ? { ...x, score } : x)))}
      />
      <span className="lr-muted">{t("groups.unit")}</span>
      <Tooltip text={t("groups.removeItem")}>
        <button
          type="button"
          className="lr-icon-button"
          aria-label={t("groups.removeItem")}
          onClick={() => editItems(setPlan, gi, (items) => items.filter((_, i) => i !== ii))}
        >
          ×
        </button>
      </Tooltip>
    </li>
  );
});

function ScoreField({ value, label, onChange }: { value: number; label: string; onChange: (n: number) => void }) {
  const [text, setText] = useState<string | null>(null);
  return (
    <Tooltip text={label}>
      <input
        className="lr-score"
        inputMode="numeric"
        aria-label={label}
        value={text ?? String(value)}
        onChange={(e) => {
          setText(e.target.value);
          const n = typedScore(e.target.value);
          if (n !== null) onChange(n);
        }}
        onBlur={() => {
          if (text !== null && typedScore(text) === null) onChange(0);
          setText(null);
        }}
      />
    </Tooltip>
  );
}
