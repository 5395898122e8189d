// A sign-in waiting for the browser: its cancel, and, when no browser
// opened, the address to open by hand, which completes the same sign-in.
import { useSession } from "../../frame/session";
import { currentLanguage } from "../../texts/catalogue";
import { useT } from "../../texts/react";

export function SignInWait() {
  const t = useT("auth");
  const { waiting, handOff, cancelSignIn } = useSession();
  if (!waiting) return null;
  return (
    <div className="lr-sign-in-wait" role="group" aria-label={t("signInWait.label")}>
      {handOff && (
        <>
          <p className="lr-account-warning" role="alert">
            {t("signInWait.notOpened")}
          </p>
          {currentLanguage() === "zh-CN" && <p className="lr-muted">{handOff.detail}</p>}
          <input
            className="lr-input lr-sign-in-address"
            readOnly
            value={handOff.url}
            aria-label={t("signInWait.address")}
            onFocus={(e) => e.currentTarget.select()}
          />
        </>
      )}
      <button type="button" className="lr-button" onClick={cancelSignIn}>
        {t("signInWait.cancel")}
      </button>
    </div>
  );
}
