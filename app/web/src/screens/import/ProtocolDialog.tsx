// Protocol import: pasted question blocks parsed here, mapped to question
// sources and staged in one call; sources that failed are held for a retry.
import { useState } from "react";
import { callCommand } from "../../frame/commands";
import { useWorkspace } from "../../frame/store";
import { toast } from "../../frame/toasts";
import { useT } from "../../texts/react";
import { useInbox } from "../inbox/state";
import { Dialog } from "../library/Dialog";
import { BLOCK_END, BLOCK_START, mapQuestion, parseProtocol, PROTOCOL_PROMPT, protocolFileName, type ParseError } from "./protocol";

interface Source {
  fileName: string;
  content: string;
}

export function ProtocolDialog({ libPath, onClose }: { libPath: string; onClose: () => void }) {
  const t = useT("import");
  const inbox = useInbox();
  const { view } = useWorkspace();
  const [text, setText] = useState("");
  const [messages, setMessages] = useState<string[]>([]);
  const [held, setHeld] = useState<Source[] | null>(null);
  // Some of the sources went in: closing then asks before dropping the rest.
  const [someWritten, setSomeWritten] = useState(false);
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);

  const errorLine = (e: ParseError) => {
    const message = t("protocol.errors." + e.code, { field: e.field });
    return e.line === 0 ? message : t("protocol.line", { line: e.line, message });
  };

  const sources = (): Source[] | null => {
    const parsed = parseProtocol(text);
    if (parsed.errors.length > 0) {
      setMessages(parsed.errors.map(errorLine));
      return null;
    }
    const subject = view.subject.trim() === "" ? null : view.subject;
    const out: Source[] = [];
    for (const [i, q] of parsed.questions.entries()) {
      const mapped = mapQuestion(q, i + 1, subject);
      if (!mapped.ok) {
        const { index, kind, letters } = mapped.error;
        setMessages([t("protocol.mapping." + kind, { index, letters: letters.join("、") })]);
        return null;
      }
      out.push({ fileName: protocolFileName(i + 1), content: mapped.text });
    }
    return out;
  };

  const stage = async () => {
    const list = held ?? sources();
    if (!list) return;
    setBusy(true);
    setMessages([]);
    try {
      const out = await callCommand("import_stage_texts", { libPath, files: list });
      const failed = new Set(out.failures.map((f) => f.file));
      const left = list.filter((s) => failed.has(s.fileName));
      const written = list.length - left.length;
      if (left.length === 0) {
        toast.success(t("staged.toast.plain", { count: list.length }));
        inbox.bump();
        onClose();
        return;
      }
      toast.error(t("protocol.partial"));
      setHeld(left);
      if (written > 0) {
        setSomeWritten(true);
        inbox.bump();
        setMessages([t("protocol.remaining", { written, remaining: left.length })]);
      } else setMessages([t("protocol.partial")]);
    } catch {
      toast.error(t("protocol.partial"));
      setHeld(list);
      setMessages([t("protocol.partial")]);
    } finally {
      setBusy(false);
    }
  };

  const close = () => {
    if (busy) return;
    if (held && someWritten) setAsking(true);
    else onClose();
  };

  const copy = () =>
    navigator.clipboard.writeText(PROTOCOL_PROMPT).then(
      () => toast.success(t("protocol.copied")),
      () => toast.error(t("protocol.copyFailed")),
    );

  return (
    <>
      <Dialog title={t("protocol.title")} description={t("protocol.description")} locked={busy} onClose={close} width={576}>
        <button type="button" className="lr-button" onClick={() => void copy()}>
          {t("protocol.copy")}
        </button>
        <textarea
          className="lr-import-protocol"
          aria-label={t("protocol.title")}
          value={text}
          readOnly={held !== null}
          disabled={busy}
          placeholder={[BLOCK_START, "题干: …", "答案: …", BLOCK_END].join("\n")}
          onChange={(e) => setText(e.target.value)}
        />
        {messages.length > 0 && (
          <ul className="lr-import-errors" role="alert">
            {messages.map((m, i) => (
              <li key={i}>{m}</li>
            ))}
          </ul>
        )}
        <div className="lr-modal-actions">
          <button type="button" className="lr-button" disabled={busy} onClick={close}>
            {t("protocol.cancel")}
          </button>
          <button
            type="button"
            className="lr-button lr-button-primary"
            disabled={busy || (held === null && text.trim() === "")}
            onClick={() => void stage()}
          >
            {held ? t("protocol.retry") : t("protocol.submit")}
          </button>
        </div>
      </Dialog>
      {asking && held && (
        <Dialog title={t("protocol.discardTitle")} description={t("protocol.discardBody", { remaining: held.length })} onClose={() => setAsking(false)}>
          <div className="lr-modal-actions">
            <button type="button" className="lr-button" onClick={() => setAsking(false)}>
              {t("protocol.keep")}
            </button>
            <button type="button" className="lr-button lr-button-primary" onClick={onClose}>
              {t("protocol.discard")}
            </button>
          </div>
        </Dialog>
      )}
    </>
  );
}
