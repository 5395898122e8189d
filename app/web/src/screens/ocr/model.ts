// What the OCR settings commands answer, and the little the tab derives from
// it. Identifiers are never computed here: the backend's `ident` is shown.
import type { OcrKind, OcrProvider, OcrApiFormat, OcrPreset, OcrCustomProvider, OcrSettingsRecord } from "../../frame/wire";
export type { OcrKind, OcrProvider, OcrApiFormat, OcrPreset, OcrCustomProvider, OcrSettingsRecord };

// The same provider: equal kinds and, for custom ones, equal names.
export function sameProvider(a: OcrProvider | null | undefined, b: OcrProvider | null | undefined): boolean {
  if (!a || !b || a.kind !== b.kind) return false;
  return a.kind !== "custom" || a.name === b.name;
}

export function customProvider(c: { name: string }): OcrProvider {
  return { kind: "custom", name: c.name };
}

// The catalogue key of a removed engine's display name, or none (then its
// identifier is shown).
export function removedEngineKey(ident: string): string | null {
  if (ident === "apple_vision") return "ocr.removed.appleVision";
  if (ident === "tesseract") return "ocr.removed.tesseract";
  return null;
}

// The local MinerU server as the form offers it; the name is the one the
// backend gives its short identifier, so it is a value, not a text.
export const LOCAL_MINERU = { name: "本地 MinerU", base_url: "http://127.0.0.1:3000", api_format: "mineru_compatible" } as const;
