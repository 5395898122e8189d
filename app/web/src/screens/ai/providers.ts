// The provider catalogue in the order of the default-provider list, the
// provider JSON the backend speaks and the identifiers its keys are kept under.
import type { CustomProvider } from "../../frame/wire";
import type { ProviderKind, Provider, ApiFormat } from "../../frame/wire";
export type { ProviderKind, Provider, ApiFormat };
export type { CustomProvider };

export interface CatalogueRow {
  kind: Exclude<ProviderKind, "custom">;
  ident: string;
  label: string;
  region: string;
  recommended: readonly string[];
}

export const CATALOGUE: readonly CatalogueRow[] = [
  { kind: "open_ai", ident: "openai", label: "OpenAI", region: "US", recommended: ["gpt-5.6-sol", "gpt-5.6-luna"] },
  { kind: "anthropic", ident: "anthropic", label: "Anthropic", region: "US", recommended: ["claude-sonnet-5", "claude-haiku-4-5"] },
  { kind: "gemini", ident: "gemini", label: "Google Gemini", region: "US", recommended: ["gemini-3.1-pro", "gemini-3.6-flash"] },
  { kind: "deep_seek", ident: "deepseek", label: "DeepSeek", region: "国内", recommended: ["deepseek-v4-pro", "deepseek-flash"] },
  { kind: "qwen", ident: "qwen", label: "通义千问", region: "国内", recommended: ["qwen3.7-max", "qwen3.7-flash"] },
  { kind: "zhipu", ident: "zhipu", label: "智谱 GLM", region: "国内", recommended: ["glm-5.2", "glm-4.7-flash"] },
  { kind: "kimi_cn", ident: "kimi_cn", label: "Kimi 国内版", region: "国内", recommended: ["kimi-k3"] },
  { kind: "kimi_intl", ident: "kimi_intl", label: "Kimi 国际版", region: "国际", recommended: ["kimi-k3"] },
  { kind: "mi_lm", ident: "milm", label: "小米 MiMo", region: "国内", recommended: ["mimo-v2.5-pro", "mimo-v2.5"] },
  { kind: "ollama", ident: "ollama", label: "Ollama 本地", region: "本机 / 局域网", recommended: [] },
  { kind: "lm_studio", ident: "lm_studio", label: "LM Studio 本地", region: "本机 / 局域网", recommended: [] },
];

export const LOCAL_KINDS: ReadonlySet<ProviderKind> = new Set(["ollama", "lm_studio"]);

// Cloud rows: the ones that take API keys.
export const KEYED_ROWS = CATALOGUE.filter((r) => !LOCAL_KINDS.has(r.kind));

export function rowOf(kind: ProviderKind): CatalogueRow | undefined {
  return CATALOGUE.find((r) => r.kind === kind);
}

// Lower-case ASCII letters, digits, "-" and "_"; white space becomes "-",
// everything else goes; "unnamed" when nothing is left.
export function customSlug(name: string): string {
  let out = "";
  for (const c of name) {
    if (/\s/u.test(c)) out += "-";
    else if (/[A-Za-z0-9_-]/.test(c)) out += c.toLowerCase();
  }
  return out === "" ? "unnamed" : out;
}

export function identOf(p: Provider): string {
  if (p.kind === "custom") return "custom:" + customSlug(p.name ?? "");
  return rowOf(p.kind)?.ident ?? p.kind;
}

export function customProvider(c: Pick<CustomProvider, "name">): Provider {
  return { kind: "custom", name: c.name };
}
