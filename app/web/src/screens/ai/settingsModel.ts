// The AI settings screen's rules that need no screen: the overview counts,
// key fields to a pool, model suggestions and their status line, and the
// texts of a key check.
import { translate } from "../../texts/catalogue";
import { aiErrorText, readAiError } from "./aiError";
import type { AiPanelState } from "./context";
import { KEYED_ROWS, identOf, rowOf, type CustomProvider, type Provider } from "./providers";
import type { PingPool, ModelList } from "../../frame/wire";
export type { PingPool, ModelList };

const t = (key: string, options?: Record<string, unknown>) => translate("ai:" + key, options);

export interface Overview {
  configured: number;
  unconfigured: number;
  localOnline: boolean;
}

export function overview(state: AiPanelState, customs: readonly CustomProvider[], ollamaUp: boolean, lmUp: boolean): Overview {
  const idents = [...KEYED_ROWS.map((r) => r.ident), ...customs.map((c) => c.ident)];
  const configured = idents.filter((i) => state.keys_present[i] === true).length;
  return { configured, unconfigured: idents.length - configured, localOnline: ollamaUp || lmUp };
}

export type KeyStatus = "unreadable" | "pool" | "stored" | "missing";

export function keyStatus(state: AiPanelState, ident: string): KeyStatus {
  if (state.key_errors[ident]) return "unreadable";
  if (state.keys_present[ident]) return (state.key_counts[ident] ?? 1) > 1 ? "pool" : "stored";
  return "missing";
}

// The typed keys, trimmed, without empty or repeated ones, in field order.
export function poolOf(fields: readonly string[]): string[] {
  const out: string[] = [];
  for (const f of fields) {
    const k = f.trim();
    if (k !== "" && !out.includes(k)) out.push(k);
  }
  return out;
}

export function joinKeys(fields: readonly string[]): { key: string; count: number } {
  const pool = poolOf(fields);
  return { key: pool.join("\n"), count: pool.length };
}

// `name`: the provider as the teacher knows it.
export function pingText(name: string, r: PingPool): string {
  if (r.failures.length === 0 && r.passed === r.total) return t("toast.pingAllPassed", { name, count: r.total });
  const first = r.failures[0];
  const detail = first ? aiErrorText(readAiError({ code: first.code, detail: first.message })) : "";
  return t("toast.pingSome", {
    name,
    passed: r.passed,
    total: r.total,
    failedIndexes: r.failures.map((f) => f.index).join("、"),
    detail,
  });
}

// The library is passed to a check only where the provider's address lives there.
export function pingLibPath(provider: Provider, libPath: string | null): string | null {
  return provider.kind === "custom" || provider.kind === "mi_lm" || provider.kind === "lm_studio" ? libPath : null;
}

export interface Suggestion {
  id: string;
  label: string;
}

export function suggestions(provider: Provider, customs: readonly CustomProvider[], list: ModelList | null): Suggestion[] {
  const out: Suggestion[] = [];
  const recommended = t("defaultModel.recommended");
  if (provider.kind === "custom") {
    const model = customs.find((c) => c.ident === identOf(provider))?.model;
    if (model) out.push({ id: model, label: recommended });
  } else {
    for (const m of rowOf(provider.kind)?.recommended ?? []) out.push({ id: m, label: recommended });
  }
  for (const m of list?.models ?? [])
    if (!out.some((s) => s.id === m.id)) out.push({ id: m.id, label: m.display_name ?? "" });
  return out;
}

// The line under the model field; `now` in milliseconds.
export function modelListStatus(list: ModelList | null, now: number): string | null {
  if (!list) return null;
  if (list.models.length > 0) {
    if (list.error_kind) return t("defaultModel.offlineCached");
    const minutes = Math.floor((now / 1000 - list.fetched_at) / 60);
    return minutes < 1 ? t("defaultModel.justUpdated") : t("defaultModel.updatedAgo", { minutes });
  }
  if (list.error_kind === "invalid_key") return t("defaultModel.invalidKey");
  return list.error_kind ? t("defaultModel.fetchFailed") : null;
}

// The model the field shows: the stored one, or a custom provider's own.
export function shownModel(provider: Provider, selected: string | null, customs: readonly CustomProvider[]): string {
  if (selected) return selected;
  if (provider.kind === "custom") return customs.find((c) => c.ident === identOf(provider))?.model ?? "";
  return "";
}
