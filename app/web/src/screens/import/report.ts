// What every import path says once candidates are staged, and the texts of
// an OCR failure.
import { SUPPORT_ADDRESS } from "../../frame/BottomBar";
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

export function ocrFailureTexts(error: string): { title: string; hint: string } {
  const reason = classifyOcrFailure(error);
  return {
    title: t(failureTitleKey(reason)),
    hint: t(failureHintKey(reason), { email: SUPPORT_ADDRESS }),
  };
}
