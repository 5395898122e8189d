// The pure parts of the import screens: file kinds, the staged-candidate
// report, the batch clock and the stage texts' keys.

export const TEXT_KINDS = ["txt", "md", "tex", "lrq"] as const;
export const SCAN_KINDS = ["png", "jpg", "jpeg", "pdf"] as const;
export const ACCEPTED_KINDS: readonly string[] = [...TEXT_KINDS, "xlsx", "docx", ...SCAN_KINDS];

export type FileKind = "text" | "xlsx" | "docx" | "scan" | "unsupported";

// The lower-cased extension after the last dot of the file name; none: "".
export function extensionOf(path: string): string {
  const name = path.split(/[\\/]/).pop() ?? "";
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
}

export function kindOf(path: string): FileKind {
  const ext = extensionOf(path);
  if ((TEXT_KINDS as readonly string[]).includes(ext)) return "text";
  if (ext === "xlsx" || ext === "docx") return ext;
  if ((SCAN_KINDS as readonly string[]).includes(ext)) return "scan";
  return "unsupported";
}

export interface SortedPaths {
  text: string[];
  docx: string[];
  scan: string[];
  // The wizard holds one workbook: the last one dropped.
  xlsx: string | null;
  unsupported: string[];
}

export function sortPaths(paths: readonly string[]): SortedPaths {
  const out: SortedPaths = { text: [], docx: [], scan: [], xlsx: null, unsupported: [] };
  for (const p of paths) {
    const k = kindOf(p);
    if (k === "xlsx") out.xlsx = p;
    else if (k === "unsupported") out.unsupported.push(p);
    else out[k].push(p);
  }
  return out;
}

// The extensions of the unsupported paths, once each, for the one toast.
export function unsupportedTypes(paths: readonly string[]): string {
  return [...new Set(paths.map((p) => extensionOf(p) || p.split(/[\\/]/).pop() || p))].join("、");
}

export const fileName = (path: string) => path.split(/[\\/]/).pop() ?? path;

export const LARGE_DOCUMENT_WINDOWS = 10;

export interface StagedReport {
  toastKey: string;
  bodyKey: string;
  params: { count: number; m?: number };
}

// Candidates of confidence exactly 0 are whole-question raw text still to be cut.
export function stagedReport(candidates: readonly object[]): StagedReport {
  const n = candidates.length;
  const m = candidates.filter((c) => (c as { confidence?: unknown }).confidence === 0).length;
  if (m === 0) return { toastKey: "staged.toast.plain", bodyKey: "staged.body.plain", params: { count: n } };
  if (m === n) return { toastKey: "staged.toast.raw", bodyKey: "staged.body.raw", params: { count: n } };
  return { toastKey: "staged.toast.mixed", bodyKey: "staged.body.mixed", params: { count: n, m } };
}

// m:ss, or h:mm:ss from one hour on.
export function formatClock(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const two = (v: number) => String(v).padStart(2, "0");
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

export const STAGES = [
  "collecting",
  "extracting",
  "recognizing",
  "cleaning",
  "structuring",
  "validating",
  "verifying",
  "deduplicating",
  "staging",
] as const;

export function stageKey(stage: unknown): string {
  return "stage." + ((STAGES as readonly unknown[]).includes(stage) ? (stage as string) : "collecting");
}
