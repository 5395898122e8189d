// AI errors as (code, message): the code only when it is one of the AI codes
// the catalogue has a text for.
import { exists, translate } from "../../texts/catalogue";

export interface AiError {
  code: string | null;
  message: string;
}

const known = (code: string) => code.startsWith("E-EXT-AI-") && exists("ai:errorCode." + code);

export function readAiError(value: unknown): AiError {
  if (value && typeof value === "object") {
    const o = value as { code?: unknown; detail?: unknown; message?: unknown };
    const code = typeof o.code === "string" && known(o.code) ? o.code : null;
    const detail = typeof o.detail === "string" ? o.detail : typeof o.message === "string" ? o.message : "";
    return { code, message: detail };
  }
  const text = String(value ?? "");
  const m = /^\[(E-EXT-AI-[^\]]*)\]\s*([\s\S]*)$/.exec(text);
  if (m) return { code: m[1], message: m[2] };
  return { code: null, message: text };
}

// The code's text when there is one, else the message.
export function aiErrorText(e: AiError): string {
  return e.code && known(e.code) ? translate("ai:errorCode." + e.code) : e.message;
}
