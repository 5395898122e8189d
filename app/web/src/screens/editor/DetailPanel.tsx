// The detail panel of the selected question: header actions, answers,
// media, facts, structure and identity.
import "./editor.css";
import { useEffect, type ReactNode } from "react";
import { useLibrary } from "../../frame/library";
import { useWorkspace } from "../../frame/store";
import { useT } from "../../texts/react";
import { AiMenuButton } from "../ai/ActionRunner";
import { difficultyLabel } from "../browser/cardDisplay";
import { useBrowser } from "../browser/state";
import { MediaGallery } from "../question/Display";
import { KIND_LABELS, galleryOf, splitList, type QuestionRecord, type SubQuestion } from "../question/record";

const LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
const DIFFICULTY_STEPS = [20, 40, 60, 80, 100];
// The statuses the pane names in words; any other stands as the header has it.
const NAMED_STATUSES = ["normal", "draft", "published", "archived"];

export function typeGlyph(type: string): string {
  if (type.includes("选")) return "◉";
  if (type.includes("填")) return "▢";
  if (type.includes("判")) return "✓";
  if (type.includes("解") || type.includes("答")) return "∫";
  if (["材料", "阅读", "完形"].some((w) => type.includes(w))) return "¶";
  return "题";
}

const correctLetters = (q: SubQuestion) => q.choices.flatMap((c, i) => (c.correct ? [LETTERS[i] ?? String(i + 1)] : []));

// One sub-question's answer in a line; null when it has none.
export function answerLine(q: SubQuestion, yes: string, no: string, solution: string): string | null {
  const letters = correctLetters(q);
  if (letters.length) return letters.join("");
  if (q.blanks.length) return q.blanks.join("；");
  if (q.judge !== null) return q.judge ? yes : no;
  return q.solution ? solution : null;
}

// The answer the header marks, as a teacher writes it: the letters or items
// joined, a judgement as 对 or 错, never the header's own brackets and quotes.
export function markedAnswer(raw: string, yes: string, no: string): string {
  const items = splitList(raw).filter((s) => s !== "");
  if (items.length === 1 && (items[0] === "true" || items[0] === "false")) return items[0] === "true" ? yes : no;
  return items.join("、");
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="lr-detail-section">
      <h3>{title}</h3>
      {children}
    </section>
  );
}

function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="lr-detail-row">
      <span className="lr-muted">{label}</span>
      <span>{children}</span>
    </div>
  );
}

function AnswerBox({ r }: { r: QuestionRecord }) {
  const t = useT("editor");
  const yes = t("detail.judgeTrue");
  const no = t("detail.judgeFalse");
  const sol = t("detail.hasSolution");
  let body: ReactNode = null;
  if (r.problems.length) {
    const parts = r.problems.flatMap((p, i) => {
      const a = answerLine(p, yes, no, sol);
      return a === null ? [] : [`(${i + 1}) ${a}`];
    });
    if (parts.length) body = parts.join("  ");
  } else {
    const letters = correctLetters(r);
    if (letters.length)
      body = letters.map((l) => (
        <span key={l} className="lr-qbadge">
          {l}
        </span>
      ));
    else if (r.blanks.length) body = r.blanks.join("；");
    else if (r.judge !== null) body = r.judge ? `✔ ${yes}` : `✘ ${no}`;
    else if (r.solution) body = sol;
  }
  if (body === null) return null;
  return (
    <Section title={t("detail.answer")}>
      <div className="lr-detail-answer">{body}</div>
    </Section>
  );
}

function Chapter({ chapter }: { chapter: string }) {
  const parts = chapter.split("/").filter((p) => p !== "");
  if (parts.length < 2) return <>{chapter}</>;
  return (
    <span className="lr-detail-chapter">
      {parts.map((p, i) => (
        <span key={i} style={{ paddingLeft: `${i}em` }}>
          {i > 0 ? "└ " : ""}
          {p}
        </span>
      ))}
    </span>
  );
}

function Difficulty({ value }: { value: number }) {
  return (
    <span className="lr-detail-difficulty">
      {DIFFICULTY_STEPS.map((s) => (
        <span key={s} className="lr-dot" data-on={s <= value || undefined} />
      ))}{" "}
      {difficultyLabel(value)}
    </span>
  );
}

function Chips({ items }: { items: readonly string[] }) {
  return (
    <div className="lr-detail-chips">
      {items.map((x) => (
        <span key={x} className="lr-tag">
          {x}
        </span>
      ))}
    </div>
  );
}

export function DetailPanel({ onEdit, onClose }: { onEdit: (record: QuestionRecord) => void; onClose: () => void }) {
  const t = useT("editor");
  const { view } = useWorkspace();
  const browser = useBrowser();
  const library = useLibrary();
  const id = view.selectedId;
  const r = id ? browser.records.get(id) : undefined;
  useEffect(() => {
    if (id && !r) browser.want([id]);
  }, [id, r, browser]);

  if (!id)
    return (
      <div className="lr-inspector-empty">
        <h2>{t("detail.noneTitle")}</h2>
        <p className="lr-muted">{t("detail.noneHint")}</p>
      </div>
    );
  if (!r) return <div className="lr-detail lr-pulse" aria-busy="true" />;
  const inBasket = browser.basket.includes(id);
  const trashed = browser.trash.includes(id);
  const statusTone = r.status === "normal" ? "green" : r.status === "draft" ? "amber" : "grey";
  const answerLists: [string, string[]][] = [
    ["answer_alt", r.answerAlt],
    ["answer_sources_name", r.answerSourcesName],
    ["answer_sources_answer", r.answerSourcesAnswer],
  ];
  return (
    <article className="lr-detail" aria-label={t("detail.label")} data-qid={id}>
      <header className="lr-detail-head">
        <span className="lr-detail-glyph" aria-hidden>
          {typeGlyph(r.type)}
        </span>
        <strong>{r.type}</strong>
        <div className="lr-detail-actions">
          <button type="button" className="lr-button" onClick={() => browser.toggleBasket(id)}>
            {inBasket ? t("detail.basketRemove") : t("detail.basketAdd")}
          </button>
          <button type="button" className="lr-button lr-button-primary" onClick={() => onEdit(r)}>
            {t("detail.edit")}
          </button>
          <AiMenuButton record={r} />
          <button type="button" className="lr-button" onClick={() => browser.setTrashed(id, !trashed)}>
            {trashed ? t("detail.restore") : t("detail.trash")}
          </button>
          <button type="button" className="lr-button" onClick={onClose}>
            {t("detail.close")}
          </button>
        </div>
      </header>
      <AnswerBox r={r} />
      {galleryOf(r).length > 0 && (
        <Section title={t("detail.media")}>
          <MediaGallery record={r} library={library.path} />
        </Section>
      )}
      <Section title={t("detail.basic")}>
        <Row label={t("detail.subject")}>{r.subject}</Row>
        {r.chapter && (
          <Row label={t("detail.chapter")}>
            <Chapter chapter={r.chapter} />
          </Row>
        )}
        {r.difficulty !== null && (
          <Row label={t("detail.difficulty")}>
            <Difficulty value={r.difficulty} />
          </Row>
        )}
        {r.score !== null && r.score > 0 && <Row label={t("detail.score")}>{t("detail.scoreValue", { score: r.score })}</Row>}
        {r.source && <Row label={t("detail.source")}>{r.source}</Row>}
        {r.year !== null && <Row label={t("detail.year")}>{r.year}</Row>}
      </Section>
      {r.points.length > 0 && (
        <Section title={t("detail.points")}>
          <Chips items={r.points} />
        </Section>
      )}
      {r.tags.length > 0 && (
        <Section title={t("detail.tags")}>
          <Chips items={r.tags} />
        </Section>
      )}
      <Section title={t("detail.structure")}>
        <Row label={t("detail.mode")}>{KIND_LABELS[r.kind]}</Row>
        {r.choices.length > 0 && <Row label={t("detail.choices")}>{r.choices.length}</Row>}
        {r.problems.length > 0 && <Row label={t("detail.problems")}>{r.problems.length}</Row>}
        {r.analysis.length > 0 && (
          <Row label={t("detail.analyses")}>
            {r.analysis.map((a, i) => (
              <span key={i} className="lr-detail-line">
                {t(a.type === "text" ? "detail.analysisText" : a.type === "audio" ? "detail.analysisAudio" : "detail.analysisVideo")}
                {a.label ? " " + t("detail.analysisSource", { label: a.label }) : ""}
              </span>
            ))}
          </Row>
        )}
        {r.solution && <Row label={t("detail.solution")}>{t("detail.solutionYes")}</Row>}
        {r.answerMeta && <Row label={t("detail.meta")}>{markedAnswer(r.answerMeta, t("detail.metaTrue"), t("detail.metaFalse"))}</Row>}
        {answerLists
          .filter(([, items]) => items.length > 0)
          .map(([key, items]) => (
            <Row key={key} label={t("metaForm." + key)}>
              {items.join(", ")}
            </Row>
          ))}
      </Section>
      <Section title={t("detail.identity")}>
        <Row label={t("detail.id")}>
          <span className="lr-mono">{r.id}</span>
        </Row>
        <Row label={t("detail.status")}>
          <span className="lr-status-badge" data-tone={statusTone} data-status={r.status}>
            {NAMED_STATUSES.includes(r.status) ? t("detail.statusNames." + r.status) : r.status}
          </span>
        </Row>
      </Section>
    </article>
  );
}
