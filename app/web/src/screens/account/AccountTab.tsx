// The account tab: who is signed in, the account centre and sign-out; or,
// signed out, the note that local work goes on and the sign-in button.
import { useEffect, useState } from "react";
import { callCommand } from "../../frame/commands";
import { errorMessage } from "../../frame/errors";
import { initialLetter, useSession } from "../../frame/session";
import { toast } from "../../frame/toasts";
import type { AuthSession } from "../../frame/wire";
import { useT } from "../../texts/react";
import "./account.css";
import { SignInWait } from "./SignInWait";

function Avatar({ session }: { session: AuthSession }) {
  const t = useT("auth");
  const { avatar } = useSession();
  const [src, setSrc] = useState<string | null>(null);
  const [broken, setBroken] = useState(false);
  useEffect(() => {
    let live = true;
    setSrc(null);
    setBroken(false);
    void avatar(session).then((s) => live && setSrc(s));
    return () => {
      live = false;
    };
  }, [avatar, session]);
  if (src && !broken)
    return <img className="lr-avatar" src={src} alt={t("account.avatar")} onError={() => setBroken(true)} />;
  const letter = initialLetter(session);
  return (
    <span className="lr-avatar lr-avatar-letter" aria-label={t("account.avatar")} role="img">
      {letter ?? "👤"}
    </span>
  );
}

export function AccountTab() {
  const t = useT("auth");
  const { status, session, busy, signIn, signOut } = useSession();
  const openCenter = async () => {
    try {
      await callCommand("open_account_url", { action: "profile" });
    } catch (e) {
      toast.error(t("account.centerFailed", { error: errorMessage(e) }));
    }
  };
  return (
    <section aria-label={t("settings:tabs.account")} className="lr-account">
      <p className="lr-muted">{t("account.subtitle")}</p>
      {session ? (
        <div className="lr-account-card" data-lr-account="signed-in">
          <Avatar session={session} />
          <div className="lr-account-who">
            <strong>{session.name || t("account.signedInFallback")}</strong>
            {session.email && <span className="lr-muted">{session.email}</span>}
          </div>
          <div className="lr-account-actions">
            <button type="button" className="lr-button" onClick={() => void openCenter()}>
              {t("account.center")}
            </button>
            <button type="button" className="lr-button" disabled={busy} onClick={() => void signOut()}>
              {busy ? t("account.signingOut") : t("account.signOut")}
            </button>
          </div>
        </div>
      ) : (
        <div className="lr-account-card" data-lr-account="signed-out">
          <p>{status === "loading" ? t("account.loading") : t("account.signedOutText")}</p>
          <button
            type="button"
            className="lr-button lr-button-primary"
            disabled={busy || status === "loading"}
            onClick={() => void signIn()}
          >
            {busy ? t("account.waiting") : t("account.signIn")}
          </button>
          <SignInWait />
        </div>
      )}
    </section>
  );
}
