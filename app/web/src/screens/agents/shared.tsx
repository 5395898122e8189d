// Pieces both server screens use: the consent dialog, the bind choice behind
// the typed phrase, the first-enabled line and copying to the clipboard.
import { useState, type ReactNode } from "react";
import { toast } from "../../frame/toasts";
import { errorMessage } from "../../frame/errors";
import { translate } from "../../texts/catalogue";
import { formatDateTime } from "../../texts/format";
import { useT } from "../../texts/react";
import { Dialog } from "../library/Dialog";

export const LOCAL_BIND = "127.0.0.1";
export const PUBLIC_BIND = "0.0.0.0";
// What the user types before the servers may listen beyond this machine.
export const CONFIRM_PHRASE = "我理解风险";
// What the server commands accept once the phrase was typed.
export const CONFIRM_WORD = "fskqo";

export const phraseMatches = (typed: string) => typed === CONFIRM_PHRASE;

// The stdio entry an MCP client starts: the command-line tool's server mode.
export function stdioSnippet(libraryPath: string): string {
  return JSON.stringify(
    { mcpServers: { lorvix: { command: "lorvix", args: ["serve", "--mcp"], env: { LORVIX_LIBRARY: libraryPath } } } },
    null,
    2,
  );
}

// Enough of the token to recognise it; it is copied in full.
export function maskToken(token: string): string {
  if (token.length <= 8) return "•".repeat(token.length);
  return token.slice(0, 4) + "•".repeat(8) + token.slice(-4);
}

export async function copyText(text: string, done: string): Promise<void> {
  const clipboard = typeof navigator !== "undefined" ? navigator.clipboard : undefined;
  if (!clipboard?.writeText) {
    toast.error(translate("settings:mcp.clipboardMissing"));
    return;
  }
  try {
    await clipboard.writeText(text);
    toast.success(done);
  } catch (e) {
    toast.error(translate("settings:mcp.copyFailed", { message: errorMessage(e) }));
  }
}

// In the interface's language, whatever the system's locale is.
export function formatTime(value: string | null | undefined): string {
  if (!value) return "";
  const at = new Date(value);
  return Number.isNaN(at.getTime()) ? value : formatDateTime(at);
}

// The server's switch; the first enabling asks for consent first.
export function EnableSwitch({
  label,
  enabled,
  enabledAt,
  busy,
  consentTitle,
  consent,
  onChange,
}: {
  label: string;
  enabled: boolean;
  enabledAt: string | null;
  busy: boolean;
  consentTitle: string;
  consent: ReactNode;
  onChange: (enabled: boolean) => void;
}) {
  const t = useT("settings");
  const [asking, setAsking] = useState(false);
  return (
    <>
      <label className="lr-agents-switch">
        <input
          type="checkbox"
          checked={enabled}
          disabled={busy}
          onChange={(e) => {
            if (!e.target.checked) onChange(false);
            else if (enabledAt === null) setAsking(true);
            else onChange(true);
          }}
        />
        {label}
      </label>
      {enabledAt && <p className="lr-muted lr-small">{t("mcp.firstEnabled", { time: formatTime(enabledAt) })}</p>}
      {asking && (
        <ConsentDialog
          title={consentTitle}
          onCancel={() => setAsking(false)}
          onConfirm={() => {
            setAsking(false);
            onChange(true);
          }}
        >
          {consent}
        </ConsentDialog>
      )}
    </>
  );
}

function ConsentDialog({
  title,
  children,
  onCancel,
  onConfirm,
}: {
  title: string;
  children: ReactNode;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  const t = useT("settings");
  return (
    <Dialog title={title} onClose={onCancel} width={480}>
      <div className="lr-consent">{children}</div>
      <div className="lr-modal-actions">
        <button type="button" className="lr-button" onClick={onCancel}>
          {t("confirmPhrase.cancel")}
        </button>
        <button type="button" className="lr-button lr-button-primary" onClick={onConfirm}>
          {t("mcp.consentEnable")}
        </button>
      </div>
    </Dialog>
  );
}

export function PhraseDialog({ body, onCancel, onConfirm }: { body: string; onCancel: () => void; onConfirm: () => void }) {
  const t = useT("settings");
  const [typed, setTyped] = useState("");
  return (
    <Dialog title={t("confirmPhrase.title")} description={body} onClose={onCancel} width={480}>
      <label className="lr-field">
        <span>{t("confirmPhrase.prompt", { phrase: CONFIRM_PHRASE })}</span>
        <input aria-label={t("confirmPhrase.field")} placeholder={t("confirmPhrase.field")} value={typed} onChange={(e) => setTyped(e.target.value)} />
      </label>
      <div className="lr-modal-actions">
        <button type="button" className="lr-button" onClick={onCancel}>
          {t("confirmPhrase.cancel")}
        </button>
        <button type="button" className="lr-button lr-button-primary" disabled={!phraseMatches(typed)} onClick={onConfirm}>
          {t("confirmPhrase.confirm")}
        </button>
      </div>
    </Dialog>
  );
}

// The two bind choices; the public one only through the phrase dialog.
export function BindChoice({
  bind,
  disabled,
  body,
  onLocal,
  onPublic,
}: {
  bind: string;
  disabled: boolean;
  body: string;
  onLocal: () => void;
  onPublic: () => void;
}) {
  const t = useT("settings");
  const [asking, setAsking] = useState(false);
  const local = bind === LOCAL_BIND || bind === "";
  return (
    <fieldset className="lr-agents-group" disabled={disabled}>
      <legend>{t("mcp.bind")}</legend>
      <label>
        <input type="radio" checked={local} onChange={() => !local && onLocal()} /> {t("mcp.bindLocal")}
      </label>
      <label>
        <input type="radio" checked={!local} onChange={() => local && setAsking(true)} /> {t("mcp.bindPublic")}
      </label>
      {asking && (
        <PhraseDialog
          body={body}
          onCancel={() => setAsking(false)}
          onConfirm={() => {
            setAsking(false);
            onPublic();
          }}
        />
      )}
    </fieldset>
  );
}
