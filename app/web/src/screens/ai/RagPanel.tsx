// "题库问答": the bottom bar's trigger and the floating panel that answers
// questions from the library's own questions or statistics, with citations.
import { useEffect, useRef, useState } from "react";
import { isDesktop } from "../../frame/bridge";
import { callCommand } from "../../frame/commands";
import { registerEscape } from "../../frame/escape";
import { useLibrary } from "../../frame/library";
import { useWorkspace } from "../../frame/store";
import { useT } from "../../texts/react";
import { resolveAiContext, type AiContext } from "./context";
import { qidHash } from "./hash";
import {
  CANDIDATE_LIMIT,
  citationPieces,
  earlierCitations,
  fitCandidates,
  isStatsQuestion,
  ragPrompt,
  statsPrompt,
  statsText,
  type Candidate,
  type Message,
} from "./rag";
import "./ai.css";
import type { RagReply } from "../../frame/wire";
import { Tooltip } from "../../frame/Tooltip";

interface Shown extends Message {
  citations?: { qid: string; valid: boolean }[];
  notes?: string[];
}

export function RagTrigger() {
  const t = useT("ai");
  const library = useLibrary();
  const { overlays, setOverlay } = useWorkspace();
  if (!isDesktop || !library.path) return null;
  return (
    <button
      type="button"
      className="lr-help-button"
      data-rag-trigger
      aria-label={t("rag.trigger")}
      aria-expanded={overlays.rag}
      onClick={() => setOverlay("rag", (v) => !v)}
    >
      {t("rag.trigger")}
    </button>
  );
}

async function answer(
  question: string,
  history: readonly Shown[],
  ctx: AiContext,
  libPath: string,
  subject: string,
  t: ReturnType<typeof useT>,
): Promise<Shown> {
  const conversation = history.map((m) => ({
    role: m.role,
    content: m.content,
    validated_qids: m.role === "assistant" ? (m.validatedQids ?? []) : [],
  }));
  const request = { provider: ctx.provider, model: ctx.model, conversation, temperature: 0.3, max_tokens: 2000 };
  const reply = (r: RagReply, notes: string[]): Shown => {
    const valid = r.citations.filter((c) => c.valid).map((c) => c.qid);
    if ((r.cost_cny ?? 0) > 0) notes.push(t("rag.cost", { cost: (r.cost_cny ?? 0).toFixed(4) }));
    return { role: "assistant", content: r.text, citations: r.citations, validatedQids: [...new Set(valid)], notes };
  };

  if (isStatsQuestion(question)) {
    const [dist, points] = await Promise.all([
      callCommand("accuracy_distribution", { subject, chapter: null }),
      callCommand("knowledge_point_aggregation", { subject, chapter: null }),
    ]);
    const stats = statsText(subject, dist, points);
    if (!stats) return { role: "assistant", content: t("rag.noStats") };
    const { prompt, cut } = statsPrompt(stats.text, history, question);
    const r = await callCommand("ai_rag_query", {
      libPath,
      request: { ...request, prompt, candidate_qids: [], candidate_qid_hashes: [], stats_context: true },
    });
    return reply(r, stats.cut || cut ? [t("rag.truncated")] : []);
  }

  const notes: string[] = [];
  let ids = await callCommand("search", {
    query: { subject, typeFilter: "全部", query: question, excludeIds: [], limit: CANDIDATE_LIMIT, sort: "relevance" },
  });
  if (ids.length === 0) {
    ids = earlierCitations(history);
    if (ids.length > 0) notes.push(t("rag.fromEarlier"));
  }
  if (ids.length === 0) return { role: "assistant", content: t("rag.nothingFound") };
  const fetched = await callCommand("get_questions", { ids });
  const byId = new Map(fetched.map((c) => [c.qid, c]));
  const ordered = ids.map((id) => byId.get(id)).filter((c): c is Candidate => !!c);
  const { kept, cut } = fitCandidates(ordered);
  if (kept.length === 0) return { role: "assistant", content: t("rag.nothingFound") };
  if (cut) notes.push(t("rag.truncated"));
  const qids = kept.map((c) => c.qid);
  const r = await callCommand("ai_rag_query", {
    libPath,
    request: {
      ...request,
      prompt: ragPrompt(kept, history, question),
      candidate_qids: qids,
      candidate_qid_hashes: await Promise.all(qids.map(qidHash)),
      stats_context: false,
    },
  });
  return reply(r, notes);
}

function Reply({ m, open }: { m: Shown; open: (qid: string) => void }) {
  const t = useT("ai");
  const pieces = m.citations ? citationPieces(m.content, m.citations) : [{ text: m.content }];
  return (
    <div className="lr-rag-msg" data-role={m.role}>
      <div className="lr-rag-text">
        {pieces.map((p, i) =>
          "text" in p ? (
            <span key={i}>{p.text}</span>
          ) : p.valid ? (
            <button key={i} type="button" className="lr-rag-cite" onClick={() => open(p.qid)}>
              [Q:{p.qid}]
            </button>
          ) : (
            <Tooltip key={i} text={t("rag.unverified")}>
              <span className="lr-rag-cite" data-invalid>
                [Q:{p.qid}]
              </span>
            </Tooltip>
          ),
        )}
      </div>
      {m.notes?.map((n) => (
        <div key={n} className="lr-muted lr-small">
          {n}
        </div>
      ))}
    </div>
  );
}

export function RagPanel() {
  const t = useT("ai");
  const library = useLibrary();
  const { overlays, setOverlay, view, openQuestion } = useWorkspace();
  const open = overlays.rag && isDesktop && !!library.path;
  const [messages, setMessages] = useState<Shown[]>([]);
  const [input, setInput] = useState("");
  const [waiting, setWaiting] = useState(false);
  const [pinned, setPinned] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const panel = useRef<HTMLDivElement>(null);
  const seq = useRef(0);
  const libPath = library.path;

  // A library change ends the conversation.
  useEffect(() => {
    seq.current++;
    setMessages([]);
    setWaiting(false);
  }, [libPath]);

  useEffect(() => {
    if (!open || !libPath) return;
    let live = true;
    resolveAiContext(libPath)
      .then((ctx) => {
        if (!live) return;
        setNotice(!ctx ? t("rag.disabled") : ctx.provider.kind === "ollama" ? t("rag.localHint") : null);
      })
      .catch(() => live && setNotice(null));
    return () => {
      live = false;
    };
  }, [open, libPath, t]);

  const closeAndClear = () => {
    seq.current++;
    setOverlay("rag", false);
    setMessages([]);
    setWaiting(false);
  };
  const closeRef = useRef(closeAndClear);
  closeRef.current = closeAndClear;
  useEffect(() => {
    if (!open) return;
    const unregister = registerEscape(() => closeRef.current());
    const outside = (e: PointerEvent) => {
      const target = e.target as Element;
      if (pinned || panel.current?.contains(target) || target.closest?.("[data-rag-trigger]")) return;
      setOverlay("rag", false);
    };
    document.addEventListener("pointerdown", outside);
    return () => {
      unregister();
      document.removeEventListener("pointerdown", outside);
    };
  }, [open, pinned, setOverlay]);

  if (!open || !libPath) return null;

  const send = async () => {
    const question = input.trim();
    if (question === "" || waiting) return;
    const mine = ++seq.current;
    const history = messages;
    setMessages([...history, { role: "user", content: question }]);
    setInput("");
    setWaiting(true);
    let reply: Shown;
    try {
      const ctx = await resolveAiContext(libPath);
      reply = ctx ? await answer(question, history, ctx, libPath, view.subject, t) : { role: "assistant", content: t("rag.disabled") };
    } catch (e) {
      console.warn("[rag] failed", e);
      reply = { role: "assistant", content: t("rag.failed") };
    }
    if (mine !== seq.current) return;
    setMessages((m) => [...m, reply]);
    setWaiting(false);
  };

  return (
    <div ref={panel} role="dialog" aria-label={t("rag.title")} className="lr-popover lr-rag-panel">
      <div className="lr-rag-head">
        <strong>{t("rag.title")}</strong>
        <span className="lr-toolbar-fill" />
        <button type="button" className="lr-link" aria-pressed={pinned} onClick={() => setPinned((p) => !p)}>
          {pinned ? t("rag.unpin") : t("rag.pin")}
        </button>
        <button type="button" className="lr-link" onClick={closeAndClear}>
          {t("rag.close")}
        </button>
      </div>
      {notice && <p className="lr-notice lr-small">{notice}</p>}
      <div className="lr-rag-messages" aria-live="polite">
        {messages.map((m, i) => (m.role === "user" ? <div key={i} className="lr-rag-msg" data-role="user">{m.content}</div> : <Reply key={i} m={m} open={openQuestion} />))}
        {waiting && <div className="lr-muted">{t("rag.searching")}</div>}
      </div>
      <div className="lr-field-row">
        <input
          value={input}
          placeholder={t("rag.placeholder")}
          aria-label={t("rag.placeholder")}
          onChange={(e) => setInput(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.nativeEvent.isComposing) {
              e.preventDefault();
              void send();
            }
          }}
        />
        <button type="button" className="lr-button lr-button-primary" disabled={waiting} onClick={() => void send()}>
          {t("rag.send")}
        </button>
      </div>
    </div>
  );
}
