// Runs one AI action at a time and holds its result until the teacher
// applies or discards it: the "AI 助手" menu entries and the result dialog.
import { useRef, useState, useSyncExternalStore } from "react";
import { track } from "../../frame/analytics";
import { isDesktop } from "../../frame/bridge";
import { callCommand } from "../../frame/commands";
import { errorMessage } from "../../frame/errors";
import { useLibrary } from "../../frame/library";
import { notify } from "../../frame/notify";
import { toast } from "../../frame/toasts";
import { useDismiss } from "../../frame/useDismiss";
import { translate } from "../../texts/catalogue";
import { useT } from "../../texts/react";
import { Dialog } from "../library/Dialog";
import { useBrowser } from "../browser/state";
import { useInboxRevision } from "../inbox/state";
import type { QuestionRecord } from "../question/record";
import { aiErrorText, readAiError } from "./aiError";
import { applyResult, PURPOSES, promptFor, readReply, type ActionResult, type Purpose } from "./actions";
import { resolveAiContext } from "./context";
import { qidHash } from "./hash";
import "./ai.css";

interface Pending {
  id: string;
  libPath: string;
  result: ActionResult;
}

let busy = false;
let pending: Pending | null = null;
const listeners = new Set<() => void>();
const changed = () => listeners.forEach((l) => l());
const subscribe = (l: () => void) => {
  listeners.add(l);
  return () => listeners.delete(l);
};

const t = (key: string, options?: Record<string, unknown>) => translate("ai:" + key, options);

// The text of a failed call: an AI code's own text, else the error's.
export function aiFailureText(e: unknown): string {
  const a = readAiError(e);
  return a.code ? aiErrorText(a) : e instanceof Error ? e.message : errorMessage(e);
}

export async function runAiAction(purpose: Purpose, record: QuestionRecord, libPath: string, stage: string | null | undefined) {
  if (pending) return void toast.error(t("toast.previousWaiting"));
  if (busy) return void toast.error(t("toast.busy"));
  busy = true;
  track("feature.used", { feature: "ai_entry" });
  const loading = toast.loading(t("toast.working"));
  try {
    const ctx = await resolveAiContext(libPath);
    if (!ctx) throw new Error(t("toast.disabled"));
    const reply = await callCommand("ai_invoke", {
      libPath,
      request: {
        provider: ctx.provider,
        model: ctx.model,
        prompt: promptFor(purpose, record, stage),
        purpose,
        qid_hash: await qidHash(record.id),
      },
    });
    const result = readReply(purpose, reply.text);
    toast.dismiss(loading);
    void notify("ai", translate("settings:notifications.aiDone"), "");
    pending = { id: record.id, libPath, result };
    changed();
  } catch (e) {
    toast.error(aiFailureText(e), { id: loading });
  } finally {
    busy = false;
  }
}

// The entries of the "AI 助手" menu; `item` draws one entry.
export function useAiEntries(record: QuestionRecord | undefined): { purpose: Purpose; label: string; run: () => void }[] | null {
  const tl = useT("library");
  const library = useLibrary();
  if (!isDesktop || !library.path || !record) return null;
  const libPath = library.path;
  return PURPOSES.map((purpose) => ({
    purpose,
    label: tl("aiMenu." + purpose),
    run: () => void runAiAction(purpose, record, libPath, library.meta?.stage),
  }));
}

// The "AI 助手" button of the question detail with its menu.
export function AiMenuButton({ record }: { record: QuestionRecord | undefined }) {
  const tl = useT("library");
  const entries = useAiEntries(record);
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  useDismiss(open, root, () => setOpen(false));
  if (!entries) return null;
  return (
    <div className="lr-menu-anchor" ref={root}>
      <button type="button" className="lr-button" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        {tl("aiMenu.title")}
      </button>
      {open && (
        <div role="menu" aria-label={tl("aiMenu.title")} className="lr-popover lr-dropdown">
          {entries.map((e) => (
            <button
              key={e.purpose}
              type="button"
              role="menuitem"
              className="lr-menu-item"
              onClick={() => {
                setOpen(false);
                e.run();
              }}
            >
              {e.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

function Body({ result }: { result: ActionResult }) {
  const ta = useT("ai");
  switch (result.purpose) {
    case "explain":
      return <div className="lr-ai-pre">{result.text}</div>;
    case "variant":
      return <pre className="lr-ai-pre">{result.text}</pre>;
    case "difficulty":
      return (
        <>
          <p className="lr-ai-score">{ta("result.score", { value: result.difficulty })}</p>
          <p>{result.reason}</p>
        </>
      );
    case "extract":
      return (
        <ul>
          {result.points.map((p) => (
            <li key={p}>{p}</li>
          ))}
        </ul>
      );
    case "classify":
      return (
        <>
          <p>{ta("result.stage", { value: result.stage })}</p>
          <p>{ta("result.chapter", { value: result.chapter })}</p>
          <p>{ta("result.knowledge", { value: result.knowledge })}</p>
          <p>{ta("result.difficulty", { value: result.difficulty })}</p>
          <p className="lr-muted">{result.reason}</p>
        </>
      );
    case "solve":
      return (
        <>
          <h4>{ta("result.solution")}</h4>
          <div className="lr-ai-pre">{result.solution}</div>
          <h4>{ta("result.analysis")}</h4>
          <div className="lr-ai-pre">{result.analysis}</div>
          <h4>{ta("result.points")}</h4>
          <ul>
            {result.points.map((p) => (
              <li key={p}>{p}</li>
            ))}
          </ul>
        </>
      );
    case "polish":
      if (result.issues.length === 0) return <p>{ta("result.noIssues")}</p>;
      return (
        <ul className="lr-ai-issues">
          {result.issues.map((i, n) => (
            <li key={n}>
              <div className="lr-muted">{[i.location, i.type].join(" · ")}</div>
              <div>
                <del>{i.original}</del> → <ins>{i.suggested}</ins>
              </div>
            </li>
          ))}
        </ul>
      );
  }
}

// Mounted once inside the workspace: the dialog of the waiting result.
export function AiResultDialog() {
  const ta = useT("ai");
  const current = useSyncExternalStore(subscribe, () => pending);
  const browser = useBrowser();
  const library = useLibrary();
  const refreshInbox = useInboxRevision();
  const [applying, setApplying] = useState(false);
  const [error, setError] = useState<string | null>(null);
  if (!current) return null;
  const { result, id, libPath } = current;
  const purpose = result.purpose;
  const close = () => {
    if (applying) return;
    pending = null;
    setError(null);
    changed();
  };
  const apply = async () => {
    setApplying(true);
    setError(null);
    try {
      const [found] = await callCommand("get_questions", { ids: [id] });
      if (!found) throw new Error(id);
      const change = applyResult(result, id, found.raw);
      if (change?.kind === "save") {
        await callCommand("save_question", { id, content: change.content, libPath });
        browser.reread(id);
        library.bumpData();
      } else if (change?.kind === "stage") {
        await callCommand("import_stage_text", { libPath, fileName: change.fileName, content: change.content });
        refreshInbox();
      }
      toast.success(ta("toast.applied"));
      pending = null;
      changed();
    } catch (e) {
      setError(aiFailureText(e));
    } finally {
      setApplying(false);
    }
  };
  return (
    <Dialog
      title={ta("result.titles." + purpose)}
      description={purpose === "polish" ? ta("result.descriptionPolish") : ta("result.description")}
      onClose={close}
      locked={applying}
      width={560}
    >
      <div className="lr-ai-result" data-purpose={purpose}>
        <Body result={result} />
      </div>
      {error && (
        <p className="lr-error-text" role="alert">
          {error}
        </p>
      )}
      <div className="lr-modal-actions">
        <button type="button" className="lr-button" disabled={applying} onClick={close}>
          {purpose === "polish" ? ta("result.close") : ta("result.discard")}
        </button>
        {purpose !== "polish" && (
          <button type="button" className="lr-button lr-button-primary" disabled={applying} onClick={() => void apply()}>
            {ta("result.apply." + purpose)}
          </button>
        )}
      </div>
    </Dialog>
  );
}
