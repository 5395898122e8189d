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
import { noteSessionBatch } from "./batches";
import { ocrFailureTexts, reportFailure, reportStaged } from "./report";

const t = (key: string, options?: Record<string, unknown>) => translate("import:" + key, options);

// What the import asks before it calls the model many times.
export type ImportQuestion =
  | { kind: "large"; count: number; tokens: number }
  // Files over the most calls one import may make: told, never imported.
  | { kind: "limit"; files: readonly { file: string; count: number; limit: number }[] };

export interface PathImportEnv {
  libPath: string;
  openWizard: (path: string) => void;
  // The large-document question; true to go on (a limit is only told).
  ask: (question: ImportQuestion) => Promise<boolean>;
  bumpInbox: () => void;
}

export async function importPaths(paths: readonly string[], env: PathImportEnv): Promise<void> {
  const sorted = sortPaths(paths);
  if (sorted.xlsx) env.openWizard(sorted.xlsx);
  let ai: AiContext | null = null;
  let go = true;
  let refused = new Set<string>();
  if (sorted.docx.length + sorted.text.length > 0) {
    try {
      ai = await resolveAiContext(env.libPath);
    } catch (e) {
      toast.error(t("aiNotReady", { error: errorMessage(e) }));
    }
    try {
      const rows = await callCommand("import_estimate_windows", {
        paths: [...sorted.docx, ...sorted.text],
        aiProvider: ai?.provider ?? null,
        aiModel: ai?.model ?? null,
      });
      // A file over its limit would be refused only after the teacher said
      // yes: it is left out, and why is said at once.
      const over = rows.filter((r) => r.window_count > r.window_limit);
      if (over.length > 0) {
        refused = new Set(over.map((r) => r.file));
        await env.ask({ kind: "limit", files: over.map((r) => ({ file: r.file, count: r.window_count, limit: r.window_limit })) });
      }
      const kept = rows.filter((r) => !refused.has(r.file));
      const windows = kept.reduce((n, r) => n + r.window_count, 0);
      if (windows > LARGE_DOCUMENT_WINDOWS)
        go = await env.ask({ kind: "large", count: windows, tokens: kept.reduce((n, r) => n + r.estimated_tokens, 0) });
    } catch (e) {
      logWarn("[import estimateWindows] 预检失败，跳过确认直接 stage：" + errorMessage(e));
    }
  }
  const kept = (p: string) => go && !refused.has(fileName(p));
  const docx = sorted.docx.filter(kept);
  const text = sorted.text.filter(kept);
  const aiArgs = { aiProvider: ai?.provider ?? null, aiModel: ai?.model ?? null, aiApiKey: null };
  if (docx.length > 0) {
    try {
      const lists = await Promise.all(docx.map((path) => callCommand("import_word_extract", { libPath: env.libPath, path, ...aiArgs })));
      const candidates = lists.flat();
      if (candidates.length > 0) reportStaged(candidates, env.bumpInbox);
    } catch (e) {
      reportFailure("wordFailed", e);
    }
  }
  if (text.length > 0) {
    try {
      const out = await callCommand("import_stage_files", { libPath: env.libPath, paths: text, ...aiArgs });
      if (out.candidates.length > 0) reportStaged(out.candidates, env.bumpInbox);
      for (const f of out.failures) reportFailure("fileFailed", f.error, { file: fileName(f.file) });
    } catch (e) {
      reportFailure("failed", e);
    }
  }
  if (sorted.scan.length > 0) await importScans(sorted.scan, env);
  if (sorted.unsupported.length > 0) toast.error(t("unsupported", { types: unsupportedTypes(sorted.unsupported) }));
}

// The OCR provider of the library, or the default when the chosen one
// cannot be used (and the user is told so); none when the engine it comes
// to has no key, which no recognition could do without.
async function chooseOcrProvider(libPath: string, presets: readonly OcrPreset[], fallback: OcrPreset): Promise<OcrChoice | null> {
  const settings = await callCommand("ocr_settings_get", { libPath });
  const active = settings.active_provider;
  const keyed = async (row: OcrPreset | undefined) => !row?.needs_api_key || (await callCommand("ocr_key_get_masked", { provider: row.provider }));
  let usable: boolean;
  if (!active) usable = settings.removed_provider_notice === undefined;
  else if (active.kind === "custom") usable = (await callCommand("ocr_custom_list", { libPath })).some((c) => c.name === active.name);
  else usable = await keyed(presets.find((p) => p.provider.kind === active.kind));
  if (active && usable) return { provider: active, label: active.kind === "custom" ? (active.name ?? "") : labelOf(presets, active) };
  if (!(await keyed(fallback))) {
    toast.error(t("ocr.needsKey", { engine: fallback.label }));
    return null;
  }
  if (!usable) toast.info(t("ocr.fallback"));
  return { provider: fallback.provider, label: fallback.label };
}

interface OcrChoice {
  provider: OcrProvider;
  label: string;
}

const labelOf = (presets: readonly OcrPreset[], p: OcrProvider) => presets.find((x) => x.provider.kind === p.kind)?.label ?? p.kind;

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
    const fallback = presets.find((p) => p.is_default);
    if (!fallback) {
      toast.error(t("ocr.noEngine"));
      return;
    }
    const choice = await chooseOcrProvider(env.libPath, presets, fallback);
    if (!choice) return;
    const result = await callCommand("ocr_import_batch", {
      input: { filePaths: paths, libPath: env.libPath, ocrProvider: choice.provider, aiProvider: ai.provider, aiModel: ai.model },
    });
    noteSessionBatch(result.batchId);
    if (result.candidates.length > 0) reportStaged(result.candidates, env.bumpInbox);
    // Failed pages are inbox rows of their own, whether or not anything was staged.
    else env.bumpInbox();
    for (const f of result.files) {
      const file = fileName(f.filePath);
      if (f.status === "done" && f.failedPageCount > 0) toast.warning(t("ocr.pagesFailed", { file, count: f.failedPageCount }));
      else if (f.status === "failed") {
        const raw = f.error ?? "";
        const texts = ocrFailureTexts(raw, choice.label);
        toast.error(t("ocr.fileFailed", { file, reason: texts.title }), {
          description: texts.hint,
          detail: raw === "" ? undefined : raw,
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
    reportFailure("failed", e);
    track("ocr.batch_failed", { ...analyticsCodeKind(e), fileCount: paths.length, durationMs: Date.now() - started });
  }
}
