// Importing dropped or picked paths in the desktop application: the kinds
// sorted, the AI context, the window estimate, Word and text files staged,
// scans through one OCR batch.
import { track } from "../../frame/analytics";
import { callCommand } from "../../frame/commands";
import { analyticsCodeKind, errorMessage } from "../../frame/errors";
import { logWarn } from "../../frame/log";
import { toast } from "../../frame/toasts";
import type { OcrPreset, OcrProvider } from "../../frame/wire";
import { translate } from "../../texts/catalogue";
import { resolveAiContext, type AiContext } from "../ai/context";
import { fileName, LARGE_DOCUMENT_WINDOWS, sortPaths, unsupportedTypes } from "./model";
import { ocrFailureTexts, reportStaged } from "./report";

const t = (key: string, options?: Record<string, unknown>) => translate("import:" + key, options);

export interface PathImportEnv {
  libPath: string;
  openWizard: (path: string) => void;
  // The large-document question; true to go on.
  askLarge: (count: number, tokens: number) => Promise<boolean>;
  bumpInbox: () => void;
}

export async function importPaths(paths: readonly string[], env: PathImportEnv): Promise<void> {
  const sorted = sortPaths(paths);
  if (sorted.xlsx) env.openWizard(sorted.xlsx);
  const textual = [...sorted.docx, ...sorted.text];
  let ai: AiContext | null = null;
  let go = true;
  if (textual.length > 0) {
    try {
      ai = await resolveAiContext(env.libPath);
    } catch (e) {
      toast.error(t("aiNotReady", { error: errorMessage(e) }));
    }
    try {
      const rows = await callCommand("import_estimate_windows", {
        paths: textual,
        aiProvider: ai?.provider ?? null,
        aiModel: ai?.model ?? null,
      });
      const windows = rows.reduce((n, r) => n + r.window_count, 0);
      if (windows > LARGE_DOCUMENT_WINDOWS)
        go = await env.askLarge(
          windows,
          rows.reduce((n, r) => n + r.estimated_tokens, 0),
        );
    } catch (e) {
      logWarn("[import estimateWindows] 预检失败，跳过确认直接 stage：" + errorMessage(e));
    }
  }
  const aiArgs = { aiProvider: ai?.provider ?? null, aiModel: ai?.model ?? null, aiApiKey: null };
  if (go && sorted.docx.length > 0) {
    try {
      const lists = await Promise.all(
        sorted.docx.map((path) => callCommand("import_word_extract", { libPath: env.libPath, path, ...aiArgs })),
      );
      const candidates = lists.flat();
      if (candidates.length > 0) reportStaged(candidates, env.bumpInbox);
    } catch (e) {
      toast.error(t("wordFailed", { error: errorMessage(e) }));
    }
  }
  if (go && sorted.text.length > 0) {
    try {
      const out = await callCommand("import_stage_files", { libPath: env.libPath, paths: sorted.text, ...aiArgs });
      if (out.candidates.length > 0) reportStaged(out.candidates, env.bumpInbox);
      for (const f of out.failures) toast.error(t("fileFailed", { file: f.file, error: f.error }));
    } catch (e) {
      toast.error(t("failed", { error: errorMessage(e) }));
    }
  }
  if (sorted.scan.length > 0) await importScans(sorted.scan, env);
  if (sorted.unsupported.length > 0) toast.error(t("unsupported", { types: unsupportedTypes(sorted.unsupported) }));
}

// The OCR provider of the library, or the default when the chosen one
// cannot be used (and the user is told so).
async function chooseOcrProvider(libPath: string, presets: readonly OcrPreset[], fallback: OcrProvider): Promise<OcrProvider> {
  const settings = await callCommand("ocr_settings_get", { libPath });
  const active = settings.active_provider;
  let usable: boolean;
  if (!active) usable = settings.removed_provider_notice === undefined;
  else if (active.kind === "custom") usable = (await callCommand("ocr_custom_list", { libPath })).some((c) => c.name === active.name);
  else {
    const row = presets.find((p) => p.provider.kind === active.kind);
    usable = !row?.needs_api_key || (await callCommand("ocr_key_get_masked", { provider: active }));
  }
  if (active && usable) return active;
  if (!usable) toast.info(t("ocr.fallback"));
  return fallback;
}

export async function importScans(paths: readonly string[], env: PathImportEnv): Promise<void> {
  const started = Date.now();
  let ai: AiContext | null;
  try {
    ai = await resolveAiContext(env.libPath);
  } catch (e) {
    toast.error(errorMessage(e));
    return;
  }
  if (!ai) {
    toast.error(t("ocr.needsAi"));
    return;
  }
  try {
    const presets = await callCommand("ocr_list_presets");
    const fallback = presets.find((p) => p.is_default)?.provider;
    if (!fallback) {
      toast.error(t("ocr.noEngine"));
      return;
    }
    const ocrProvider = await chooseOcrProvider(env.libPath, presets, fallback);
    const result = await callCommand("ocr_import_batch", {
      input: { filePaths: paths, libPath: env.libPath, ocrProvider, aiProvider: ai.provider, aiModel: ai.model },
    });
    if (result.candidates.length > 0) reportStaged(result.candidates, env.bumpInbox);
    for (const f of result.files) {
      const file = fileName(f.filePath);
      if (f.status === "done" && f.failedPageCount > 0) toast.warning(t("ocr.pagesFailed", { file, count: f.failedPageCount }));
      else if (f.status === "failed") {
        const raw = f.error ?? "";
        const texts = ocrFailureTexts(raw);
        toast.error(t("ocr.fileFailed", { file, reason: texts.title }), {
          description: raw === "" ? texts.hint : texts.hint + "\n" + raw,
          duration: 15000,
        });
      }
    }
    const successCount = result.files.filter((f) => f.status === "done").length;
    track("ocr.batch_imported", {
      fileCount: paths.length,
      successCount,
      failCount: result.files.length - successCount,
      candidateCount: result.candidates.length,
      durationMs: Date.now() - started,
    });
  } catch (e) {
    toast.error(t("failed", { error: errorMessage(e) }));
    track("ocr.batch_failed", { ...analyticsCodeKind(e), fileCount: paths.length, durationMs: Date.now() - started });
  }
}
