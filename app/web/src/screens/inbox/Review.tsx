// Where the review pane is shown: in the inspector beside the inbox list,
// and full screen as a run over a queue of items, driven by keys.
import { useEffect, useRef, useState } from "react";
import { registerEscape } from "../../frame/escape";
import { toast } from "../../frame/toasts";
import type { InboxItem } from "../../frame/wire";
import { useT } from "../../texts/react";
import { ConfidenceBadge, StemLine } from "./parts";
import { ReviewPane, type ReviewActions } from "./ReviewPane";
import { selectionAfterRecognize } from "./model";
import { afterAction, counts, skippedStill, startRun, step, type Outcome } from "./run";
import { useInbox } from "./state";

const inTextField = (target: EventTarget | null) => {
  const el = target as HTMLElement | null;
  if (!el || !el.tagName) return false;
  return el.isContentEditable || el.tagName === "INPUT" || el.tagName === "TEXTAREA" || el.tagName === "SELECT";
};

export function InboxInspector({ empty }: { empty: React.ReactNode }) {
  const inbox = useInbox();
  const candidates = inbox.items.filter((i) => i.candidate);
  const item = inbox.items.find((i) => i.id === inbox.selected) ?? null;
  const stateRef = useRef({ candidates, selected: inbox.selected, busy: inbox.busy, run: inbox.run });
  stateRef.current = { candidates, selected: inbox.selected, busy: inbox.busy, run: inbox.run };

  // Left and right move through the items with a candidate; at either end the selection stays.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "ArrowLeft" && e.key !== "ArrowRight") return;
      const s = stateRef.current;
      if (s.busy || s.run || inTextField(e.target) || e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey) return;
      const ids = s.candidates.map((i) => i.id);
      if (ids.length === 0) return;
      const at = s.selected ? ids.indexOf(s.selected) : -1;
      const next = at < 0 ? (e.key === "ArrowRight" ? ids[0] : ids[ids.length - 1]) : ids[at + (e.key === "ArrowRight" ? 1 : -1)];
      if (next) {
        e.preventDefault();
        inbox.select(next);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [inbox.select]); // eslint-disable-line react-hooks/exhaustive-deps

  if (!item) return <>{empty}</>;
  const stepBy = (d: -1 | 1) => {
    const ids = candidates.map((i) => i.id);
    const next = ids[ids.indexOf(item.id) + d];
    if (next) inbox.select(next);
  };
  const done = (outcome: Outcome, _removed: readonly string[], fresh?: readonly string[]) => {
    if (outcome === "skipped") {
      const ids = candidates.map((i) => i.id);
      const next = ids[ids.indexOf(item.id) + 1];
      if (next) inbox.select(next);
      return;
    }
    inbox.select(null);
    // A page recognised again keeps the teacher on it: on the same item if it
    // stayed, else on the page's first new candidate.
    const was = item.id;
    if (fresh) inbox.bumpThenSelect((list) => selectionAfterRecognize(list, was, fresh));
    else inbox.bump();
  };
  return (
    <ReviewPane
      key={item.id + "\n" + item.updated_at}
      item={item}
      onDone={done}
      onStep={stepBy}
      onFullScreen={() => inbox.setRun(startRun(candidates.map((i) => i.id), item.id))}
    />
  );
}

// A row of the queue: the stem with its formulas, else the type.
function QueueLabel({ item, fallback }: { item: InboxItem | undefined; fallback: string }) {
  const c = item?.candidate;
  if (!c) return <>{fallback}</>;
  return <StemLine c={c} max={40} fallback={c.type || fallback} />;
}

export function ReviewRunScreen() {
  const t = useT("import");
  const inbox = useInbox();
  const run = inbox.run;
  // Items as last seen: a processed one stays readable after it left the inbox.
  const seen = useRef(new Map<string, InboxItem>());
  for (const i of inbox.items) seen.current.set(i.id, i);
  const [armed, setArmed] = useState(false);
  const actions = useRef<ReviewActions | null>(null);
  const runRef = useRef(run);
  runRef.current = run;

  useEffect(() => {
    if (!run) return;
    return registerEscape(() => inbox.setRun(null));
  }, [run !== null]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => setArmed(false), [run?.currentId]);

  const done = (outcome: Outcome, removed: readonly string[] = []) => {
    inbox.setRun((r) => (r ? afterAction(r, outcome, removed) : r));
    if (outcome !== "skipped") inbox.bump();
  };

  useEffect(() => {
    if (!run) return;
    const onKey = (e: KeyboardEvent) => {
      const r = runRef.current;
      if (!r || r.currentId === null || e.isComposing || e.repeat) return;
      if (r.processed[r.currentId]) return;
      const a = actions.current;
      if (!a || !a.idle()) return;
      if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
        e.preventDefault();
        a.approve();
        return;
      }
      if (inTextField(e.target) || e.ctrlKey || e.metaKey || e.altKey) return;
      const key = e.key.toLowerCase();
      if (key === "d") {
        e.preventDefault();
        if (armed) {
          setArmed(false);
          a.discard();
        } else setArmed(true);
      } else if (key === "s" || (e.key === " " && (e.target as HTMLElement | null)?.tagName !== "BUTTON")) {
        e.preventDefault();
        done("skipped");
      } else if (e.key === "ArrowLeft" || e.key === "ArrowRight") {
        e.preventDefault();
        inbox.setRun((x) => (x ? step(x, e.key === "ArrowLeft" ? -1 : 1) : x));
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });

  if (!run) return null;
  const total = run.queue.length;
  const c = counts(run);
  const doneCount = Object.keys(run.processed).length;
  const current = run.currentId ? seen.current.get(run.currentId) : undefined;
  const inboxIds = inbox.items.filter((i) => i.candidate).map((i) => i.id);
  const leave = () => inbox.setRun(null);

  let body;
  if (run.currentId === null) {
    const arrived = inboxIds.filter((id) => !run.queue.includes(id)).length;
    const skipped = skippedStill(run, inboxIds);
    body = (
      <div className="lr-run-summary" role="status">
        <h2>{t("run.summary")}</h2>
        <p>
          {t("run.approved", { count: c.approved })} · {t("run.discarded", { count: c.discarded })} · {t("run.skipped", { count: c.skipped })}
          {c.resplit > 0 && <> · {t("run.resplit", { count: c.resplit })}</>}
        </p>
        {arrived > 0 && <p>{t("run.arrived", { count: arrived })}</p>}
        {c.skipped > 0 && (
          <button
            type="button"
            className="lr-button"
            onClick={() => {
              if (skipped.length === 0) {
                inbox.setRun(null);
                toast.info(t("run.noneLeft"));
              } else inbox.setRun(startRun(skipped));
            }}
          >
            {t("run.again", { count: skipped.length })}
          </button>
        )}
        <button type="button" className="lr-button lr-button-primary" onClick={leave}>
          {t("run.done")}
        </button>
      </div>
    );
  } else if (current) {
    body = (
      <ReviewPane
        key={current.id + "\n" + current.updated_at}
        item={current}
        wide
        readOnly={!!run.processed[current.id]}
        onDone={done}
        onStep={(d) => inbox.setRun((x) => (x ? step(x, d) : x))}
        actions={actions}
      />
    );
  }
  const position = run.currentId ? run.queue.indexOf(run.currentId) + 1 : 0;
  return (
    <div className="lr-run" role="dialog" aria-modal="true" aria-label={t("review.fullScreen")}>
      <header className="lr-run-head">
        <button type="button" className="lr-button" onClick={leave}>
          {t("run.back")}
        </button>
        <strong>{run.currentId ? t("run.progress", { position, total }) : t("run.finished")}</strong>
        {current?.candidate && <ConfidenceBadge value={current.candidate.confidence} />}
        <span className="lr-muted lr-run-keys">{t("run.keys")}</span>
        {armed && (
          <span role="alert" className="lr-run-armed">
            {t("run.armDiscard")}
          </span>
        )}
        <button type="button" className="lr-icon-button" aria-label={t("run.exit")} onClick={leave}>
          ✕
        </button>
      </header>
      <div className="lr-run-body">
        <nav className="lr-run-queue" aria-label={t("run.queue", { done: doneCount, total })}>
          <h3>{t("run.queue", { done: doneCount, total })}</h3>
          <ol>
            {run.queue.map((id, n) => {
              const outcome = run.processed[id];
              return (
                <li key={id} data-done={outcome ? true : undefined} aria-current={id === run.currentId || undefined}>
                  <button
                    type="button"
                    disabled={!!actions.current && !actions.current.idle()}
                    onClick={() => inbox.setRun((x) => (x ? { ...x, currentId: id } : x))}
                  >
                    <span className="lr-run-number">{n + 1}.</span>
                    <span className="lr-run-label">
                      <QueueLabel item={seen.current.get(id)} fallback={t("run.noStem")} />
                    </span>
                    {outcome && <span className="lr-run-mark">{t("run.outcomes." + outcome)}</span>}
                  </button>
                </li>
              );
            })}
          </ol>
        </nav>
        <div className="lr-run-main">{body}</div>
      </div>
    </div>
  );
}
