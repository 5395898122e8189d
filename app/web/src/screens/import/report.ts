// What every import path says once candidates are staged, and the texts of
// an OCR failure.
import { SUPPORT_ADDRESS } from "../../frame/BottomBar";
import { errorCode, failureParts } from "../../frame/errors";
import { notify } from "../../frame/notify";
import { toast } from "../../frame/toasts";
import { translate } from "../../texts/catalogue";
import { stagedReport } from "./model";
import { classifyOcrFailure, failureHintKey, failureTitleKey } from "./ocrFailure";

const t = (key: string, options?: Record<string, unknown>) => translate("import:" + key, options);

// The success toast, the notification of the import scene and the inbox's reload.
export function reportStaged(candidates: readonly object[], bumpInbox: () => void): void {
  const r = stagedReport(candidates);
  toast.success(t(r.toastKey, r.params));
  void notify("import", translate("settings:notifications.importDone"), t(r.bodyKey, r.params));
  bumpInbox();
}

// `engine`: the name of the OCR engine the import used, when known. A cause
// no rule knows is told by the failure's own words, not as "unknown".
export function ocrFailureTexts(error: string, engine?: string): { title: string; hint: string } {
  const reason = classifyOcrFailure(error);
  const code = errorCode(error);
  const own = reason === "unknown" && code ? failureParts({ code, detail: error.slice(code.length).replace(/^:\s*/, "") }).text : null;
  return {
    title: own ?? (reason === "keyMissing" && !engine ? t("ocrFailure.keyMissingAny") : t(failureTitleKey(reason), { engine })),
    hint: t(failureHintKey(reason), { email: SUPPORT_ADDRESS }),
  };
}

// An error toast of `key` for a failure: its own words and the library's
// text behind "详情" (the error of the text, `{{error}}`).
export function reportFailure(key: string, failure: unknown, values: Record<string, unknown> = {}): void {
  const parts = failureParts(failure);
  toast.error(t(key, { ...values, error: parts.text }), { detail: parts.detail });
}
