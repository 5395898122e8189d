// The exam composer: a full-screen editor of one exam plan. The left column
// holds the paper information, the template, the groups and the other
// drafts; the right one the paper canvas, the previews and the outputs.
import { useCallback, useDeferredValue, useEffect, useMemo, useRef, useState } from "react";
import { isDesktop } from "../../frame/bridge";
import { callCommand } from "../../frame/commands";
import { errorMessage } from "../../frame/errors";
import { registerEscape } from "../../frame/escape";
import { useLibrary } from "../../frame/library";
import { readRaw, writeRaw } from "../../frame/settings";
import { confirmDialog } from "../../frame/shell";
import { useWorkspace } from "../../frame/store";
import { useT } from "../../texts/react";
import "./composer.css";
import { useBrowser, withQid } from "../browser/state";
import { parseQuestion, type QuestionRecord } from "../question/record";
import { DraftSaver, type SaveStatus } from "./autosave";
import { HandoutButton } from "../handout/HandoutEntry";
import { GroupsEditor } from "./GroupsEditor";
import { PaperInfo } from "./PaperInfo";
import { PaperCanvas } from "./PaperCanvas";
import { LivePreview } from "./LivePreview";
import { OutputButtons, OutputPanels, OutputProgress, useOutput } from "./Output";
import { autoGroups, defaultPlan, fromStored, planKey, withTotal, type ExamPlanWire } from "./plan";
import { useTemplates } from "./templates";
import type { ArchiveEntry, ListEntry } from "../../frame/wire";
import { Tooltip } from "../../frame/Tooltip";
export type { ListEntry };

export const FALLBACK_KEY = "lr-exam-draft-fallback";
export const AUTOSAVE_MS = 1000;

function startPlan(subject: string): ExamPlanWire {
  if (!isDesktop) {
    try {
      const stored = fromStored(JSON.parse(readRaw(FALLBACK_KEY) ?? "null"), subject);
      if (stored) return stored;
    } catch {
      // a broken fallback starts afresh
    }
  }
  return defaultPlan(subject);
}

// Question texts by id, read as the browser reads them.
async function fetchRecords(ids: readonly string[]): Promise<Map<string, QuestionRecord>> {
  const found = new Map<string, QuestionRecord>();
  if (!ids.length || !isDesktop) return found;
  try {
    const list = await callCommand("get_questions", { ids });
    for (const { qid, raw } of list) found.set(qid, { ...parseQuestion(withQid(raw, qid)), id: qid });
  } catch (e) {
    console.error("get_questions", errorMessage(e));
  }
  return found;
}

export function Composer() {
  const t = useT("exam");
  const library = useLibrary();
  const browser = useBrowser();
  const store = useWorkspace();
  const root = isDesktop ? library.path : null;
  const [plan, setPlanState] = useState<ExamPlanWire>(() => startPlan(store.view.subject));
  const [ready, setReady] = useState(false);
  const [extra, setExtra] = useState<ReadonlyMap<string, QuestionRecord>>(new Map());
  const [status, setStatus] = useState<SaveStatus>("idle");
  const [errorBar, setErrorBar] = useState<string | null>(null);
  const [drafts, setDrafts] = useState<ListEntry[]>([]);
  const [archives, setArchives] = useState<ArchiveEntry[]>([]);
  const openSeq = useRef(0);
  const planRef = useRef(plan);
  planRef.current = plan;

  // What only shows the plan (the canvas title, the preview) follows it
  // after the keystroke has been painted; the fields follow it at once.
  const shown = useDeferredValue(plan);

  const setPlan = useCallback((f: (p: ExamPlanWire) => ExamPlanWire) => setPlanState((p) => withTotal(f(p))), []);

  const record = useCallback(
    (qid: string) => extra.get(qid) ?? browser.records.get(qid),
    [extra, browser.records],
  );

  // Texts of questions that neither the browser nor we hold yet.
  const fetchTexts = useCallback(
    async (ids: readonly string[]) => {
      const found = await fetchRecords(ids.filter((id) => !browser.records.has(id)));
      if (found.size) setExtra((old) => new Map([...old, ...found]));
    },
    [browser.records],
  );

  const listDrafts = useCallback(() => {
    if (!root) return;
    callCommand("list_exam_drafts", { libraryRoot: root })
      .then(setDrafts)
      .catch((e) => console.error("list_exam_drafts", errorMessage(e)));
  }, [root]);
  const listArchives = useCallback(() => {
    if (!root) return;
    callCommand("list_exam_archives", { libraryRoot: root })
      .then(setArchives)
      .catch((e) => console.error("list_exam_archives", errorMessage(e)));
  }, [root]);

  const saver = useMemo(
    () =>
      new DraftSaver(
        async (p) => {
          if (!root) {
            writeRaw(FALLBACK_KEY, JSON.stringify(p));
            return p.examId ?? "";
          }
          const { examId: id } = await callCommand("save_exam_draft", { libraryRoot: root, plan: p });
          listDrafts();
          return id;
        },
        {
          status: (s, e) => {
            setStatus(s);
            if (s === "failed") setErrorBar(t("composer.saveFailedBar", { error: errorMessage(e) }));
            else if (s === "saved") setErrorBar(null);
          },
          saved: (id) => id && setPlanState((p) => (p.examId ? p : { examId: id, ...p })),
        },
      ),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [root],
  );
  useEffect(() => () => saver.dispose(), [saver]);

  const templates = useTemplates(root, plan, setPlan);
  const output = useOutput({ plan, root, templateRevision: templates.revision, onArchived: listArchives, setErrorBar });

  // The opening: the basket grouped by kind when the plan has no groups.
  useEffect(() => {
    let live = true;
    (async () => {
      let start = planRef.current;
      if (start.groups.length === 0 && browser.basket.length > 0) {
        const found = await fetchRecords(browser.basket.filter((id) => !browser.records.has(id)));
        if (live && found.size) setExtra(found);
        const texts = new Map([...browser.records, ...found]);
        start = withTotal({ ...start, groups: autoGroups(browser.basket, texts) });
      }
      if (!live) return;
      saver.replace(start);
      setPlanState(start);
      setReady(true);
    })();
    listDrafts();
    listArchives();
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Autosave, one second after the last change.
  const key = planKey(plan);
  useEffect(() => {
    if (!ready) return;
    const timer = setTimeout(() => void saver.request(planRef.current), AUTOSAVE_MS);
    return () => clearTimeout(timer);
  }, [key, ready, saver]);

  const open = async (entry: ListEntry, asCopy: boolean) => {
    if (!root) return;
    const mine = ++openSeq.current;
    try {
      const reply = await callCommand("load_exam_draft", { libraryRoot: root, draftId: entry.examId });
      if (mine !== openSeq.current) return;
      const loaded = fromStored(reply, store.view.subject);
      if (!loaded) throw new Error("not a plan");
      let next = loaded;
      if (asCopy) {
        const { examId: _id, ...rest } = loaded;
        void _id;
        next = rest;
      }
      saver.replace(next);
      setPlanState(next);
      output.reset();
      setErrorBar(null);
      setStatus("idle");
      void fetchTexts(next.groups.flatMap((g) => g.items.map((i) => i.qid)));
    } catch (e) {
      if (mine === openSeq.current) setErrorBar(t("composer.openFailed", { error: errorMessage(e) }));
    }
  };

  const close = useCallback(async () => {
    if (output.busy) return;
    if (output.texDirty && !(await confirmDialog(t("tex.discardConfirm")))) return;
    store.setOverlay("composer", false);
  }, [output.busy, output.texDirty, store, t]);
  useEffect(() => registerEscape(() => void close()), [close]);

  const others = drafts.filter((d) => d.examId !== plan.examId).slice(0, 5);
  const otherArchives = archives.filter((d) => d.examId !== plan.examId).slice(0, 5);
  const statusText = status === "saving" ? t("composer.saving") : status === "saved" ? t("composer.saved") : status === "failed" ? t("composer.saveFailed") : "";

  return (
    <div className="lr-composer" role="dialog" aria-modal="true" aria-label={t("composer.title")}>
      <header className="lr-composer-head">
        <h2>{t("composer.title")}</h2>
        <span className="lr-muted">
          {t("composer.stats", { groups: plan.groups.length, basket: browser.basket.length, total: plan.totalScore })}
        </span>
        <span className="lr-save-status" data-status={status} role="status">
          {statusText}
        </span>
        <div className="lr-toolbar-fill" />
        <HandoutButton className="lr-button" />
        <OutputButtons output={output} plan={plan} />
        <Tooltip text={t("composer.close")}>
          <button type="button" className="lr-icon-button" aria-label={t("composer.close")} onClick={() => void close()}>
            ×
          </button>
        </Tooltip>
      </header>
      <OutputProgress output={output} />
      {errorBar && (
        <div className="lr-error-bar" role="alert">
          <span>{errorBar}</span>
          <button type="button" className="lr-icon-button" aria-label={t("composer.dismiss")} onClick={() => setErrorBar(null)}>
            ×
          </button>
        </div>
      )}
      <div className="lr-composer-body">
        <div className="lr-composer-left">
          <PaperInfo plan={plan} setPlan={setPlan} templates={templates} />
          <GroupsEditor groups={plan.groups} setPlan={setPlan} record={record} library={library.path} />
          {others.length > 0 && (
            <DraftList title={t("composer.otherDrafts", { count: others.length })} entries={others} onOpen={(e) => void open(e, false)} />
          )}
          {otherArchives.length > 0 && (
            <DraftList title={t("composer.archives", { count: otherArchives.length })} entries={otherArchives} onOpen={(e) => void open(e, true)} />
          )}
        </div>
        <div className="lr-composer-right">
          <PaperCanvas name={shown.name} layout={plan.layout} groups={plan.groups} setPlan={setPlan} record={record} library={library.path} />
          <LivePreview plan={shown} root={root} rawPreamble={templates.chosen?.hasRawPreamble === true} />
          <OutputPanels output={output} />
        </div>
      </div>
    </div>
  );
}

type Entry = ListEntry & Partial<Pick<ArchiveEntry, "driftedQids">>;

function DraftList({ title, entries, onOpen }: { title: string; entries: Entry[]; onOpen: (e: Entry) => void }) {
  const t = useT("exam");
  return (
    <section className="lr-composer-section lr-draft-list">
      <h3>{title}</h3>
      <ul>
        {entries.map((e) => (
          <li key={e.examId}>
            <button type="button" className="lr-draft-entry" data-exam-id={e.examId} onClick={() => onOpen(e)}>
              <span>{e.name || t("composer.unnamed")}</span>
              <span className="lr-muted">{t("composer.entryStats", { count: e.itemCount, score: e.totalScore })}</span>
              {e.driftedQids && e.driftedQids.length > 0 && (
                <Tooltip text={e.driftedQids.join(", ")}>
                  <span className="lr-badge-warn">{t("composer.drifted")}</span>
                </Tooltip>
              )}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
