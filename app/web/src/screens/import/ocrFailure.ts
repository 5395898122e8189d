// What went wrong with an OCR import, read from its error: one reason, its
// title and the hint on what to do. A cause with a code of its own is known
// by that code; then the first rule that matches wins.
import { errorCode } from "../../frame/errors";

export const OCR_FAILURE_REASONS = [
  "keyMissing",
  "leaseLost",
  "alreadyRunning",
  "budgetExhausted",
  "ocrTimeout",
  "aiKeyInvalid",
  "aiQuota",
  "network",
  "aiSplitFailed",
  "ocrQuota",
  "ocrKeyInvalid",
  "ocrResultUnreadable",
  "unknown",
] as const;
export type OcrFailureReason = (typeof OCR_FAILURE_REASONS)[number];

const KEY =
  /(^|[^\w])(401|403)([^\w]|$)|unauthori[sz]ed|invalid[_ ]?api[_ ]?key|密钥无效|key 无效|authentication/i;
const QUOTA = /(^|[^\w])429([^\w]|$)|quota|rate.?limit|insufficient|balance|额度|余额|速率限制|too many requests/i;
const NETWORK = /dns|connect|network|timeout|timed out|time out|connection|请求发送失败|error sending request/i;
const UNREADABLE = /content[_-]list|page_idx|full\.md|解析|zip 条目/i;
const ALREADY_RUNNING = /E-CMD-OCR-(PAGE-|RUNNER-)?LEASE(?![-\w])/;

// Codes that name their cause whatever the text says.
const BY_CODE: Record<string, OcrFailureReason> = {
  "E-CMD-OCR-KEY-MISSING": "keyMissing",
  "E-CMD-OCR-NETWORK": "network",
};

export function classifyOcrFailure(text: string): OcrFailureReason {
  const known = BY_CODE[errorCode(text) ?? ""];
  if (known) return known;
  if (text.includes("E-CMD-OCR-RUNNER-LEASE-LOST")) return "leaseLost";
  if (ALREADY_RUNNING.test(text)) return "alreadyRunning";
  if (text.includes("E-CMD-OCR-AI-BUDGET")) return "budgetExhausted";
  if (text.includes("E-CMD-OCR-TIMEOUT")) return "ocrTimeout";
  if (text.includes("E-CMD-OCR-AI-SPLIT") || text.includes("E-CMD-OCR-AI_SPLIT")) {
    if (text.includes("E-EXT-AI-401")) return "aiKeyInvalid";
    if (text.includes("E-EXT-AI-429") || text.includes("E-EXT-AI-QUOTA")) return "aiQuota";
    if (text.includes("E-EXT-AI-TIMEOUT") || text.includes("E-EXT-AI-NETWORK")) return "network";
    if (KEY.test(text)) return "aiKeyInvalid";
    if (QUOTA.test(text)) return "aiQuota";
    return "aiSplitFailed";
  }
  if (text.includes("E-CMD-OCR-PROVIDER") || text.includes("E-CMD-OCR-COVERAGE")) {
    if (QUOTA.test(text)) return "ocrQuota";
    if (KEY.test(text)) return "ocrKeyInvalid";
  }
  if (text.includes("E-CMD-OCR-")) {
    if (NETWORK.test(text)) return "network";
    if (UNREADABLE.test(text)) return "ocrResultUnreadable";
  }
  return "unknown";
}

// Catalogue keys of the "import" namespace.
export const failureTitleKey = (r: OcrFailureReason) => `ocrFailure.title.${r}`;
export const failureHintKey = (r: OcrFailureReason) => `ocrFailure.hint.${r}`;
