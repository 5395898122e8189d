// The AI context of every entry that may call a model: the provider and the
// model name to use, or none when AI is switched off. Shared by the AI
// screens and the import screens.
import { callCommand } from "../../frame/commands";
import { translate } from "../../texts/catalogue";
import { identOf, rowOf, type CustomProvider, type Provider } from "./providers";
import type { AiSettingsRecord, DetectedModel, DetectResult, AiPanelState } from "../../frame/wire";
export type { AiSettingsRecord, DetectedModel, DetectResult, AiPanelState };

export interface AiContext {
  provider: Provider;
  model: string;
}

// What the resolution asks of the backend; tests hand in their own.
export interface ContextSource {
  settings(libPath: string | null): Promise<AiPanelState>;
  customs(libPath: string | null): Promise<CustomProvider[]>;
  detectOllama(endpoint: string | null): Promise<DetectResult>;
  detectLmStudio(endpoint: string | null): Promise<DetectResult>;
}

export const backendSource: ContextSource = {
  settings: (libPath) => (libPath === null ? Promise.reject(new AiContextError("no library")) : callCommand("ai_get_settings", { libPath })),
  customs: (libPath) => (libPath === null ? Promise.reject(new AiContextError("no library")) : callCommand("ai_custom_list", { libPath })),
  detectOllama: (endpoint) => callCommand("ai_detect_ollama", { endpoint, force: false }),
  detectLmStudio: (endpoint) => callCommand("ai_detect_lmstudio", { endpoint, force: false }),
};

export class AiContextError extends Error {}

const t = (key: string, options?: Record<string, unknown>) => translate("ai:context." + key, options);

// The Ollama model to use: the first without a warning, else the first
// yellow one, else the first.
export function pickOllamaModel(models: readonly DetectedModel[]): string | null {
  const none = models.find((m) => m.warn_level === "none");
  const yellow = models.find((m) => m.warn_level === "yellow");
  return (none ?? yellow ?? models[0])?.name ?? null;
}

export function lmStudioReason(r: DetectResult): string {
  if (r.available) return t("lmstudioNoModel");
  switch (r.error_kind) {
    case "auth_required":
      return t("lmstudioAuth");
    case "keychain_unavailable":
      return t("lmstudioKeychain");
    case "endpoint_changed":
      return t("lmstudioEndpointChanged");
    default:
      return t("lmstudioUnreachable", { endpoint: r.endpoint });
  }
}

// Null when AI is off; throws AiContextError with the user's text when no
// model can be found.
export async function resolveAiContext(libPath: string | null, source: ContextSource = backendSource): Promise<AiContext | null> {
  const state = await source.settings(libPath);
  const s = state.settings;
  if (!s.consented) return null;
  const provider = s.default_provider;
  let model = s.selected_model ?? "";
  if (provider.kind === "custom" && model.trim() === "") {
    const ident = identOf(provider);
    const customs = await source.customs(libPath);
    model = customs.find((c) => c.ident === ident)?.model ?? "";
  }
  if (model.trim() !== "") return { provider, model: model.trim() };
  if (provider.kind === "ollama") {
    const r = await source.detectOllama(s.ollama_endpoint ?? null);
    const picked = r.available ? pickOllamaModel(r.models) : null;
    if (picked) return { provider, model: picked };
    const reason = r.available ? t("ollamaNoModel") : t("ollamaUnreachable", { endpoint: r.endpoint });
    throw new AiContextError(t("ollamaUnavailable", { reason }));
  }
  if (provider.kind === "lm_studio") {
    const r = await source.detectLmStudio(s.lmstudio_endpoint ?? null);
    const first = r.available ? r.models[0]?.name : undefined;
    if (first) return { provider, model: first };
    throw new AiContextError(t("lmstudioUnavailable", { reason: lmStudioReason(r) }));
  }
  const recommended = provider.kind === "custom" ? undefined : rowOf(provider.kind)?.recommended[0];
  if (recommended) return { provider, model: recommended };
  throw new AiContextError(t("noRecommended"));
}
