// The first-start analytics bar: asked once, until the user answers.
import { useEffect, useState } from "react";
import { setAnalyticsConsent } from "../../frame/analytics";
import { invokeRaw } from "../../frame/invoke";
import { useT } from "../../texts/react";

export function ConsentBar() {
  const t = useT("settings");
  const [shown, setShown] = useState(false);
  useEffect(() => {
    let live = true;
    invokeRaw("telemetry_consent_set")
      .then((answered) => live && setShown(answered === false))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);
  if (!shown) return null;
  const answer = (value: boolean) => {
    setShown(false);
    setAnalyticsConsent(value).catch(() => {});
  };
  return (
    <section role="region" aria-label={t("privacy.barLabel")} className="lr-banner lr-consent-bar">
      <strong>{t("privacy.barTitle")}</strong>
      <span>{t("privacy.barText")}</span>
      <button type="button" className="lr-button lr-button-primary" onClick={() => answer(true)}>
        {t("privacy.barAccept")}
      </button>
      <button type="button" className="lr-button" onClick={() => answer(false)}>
        {t("privacy.barDecline")}
      </button>
    </section>
  );
}
