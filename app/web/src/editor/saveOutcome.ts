// What the editor tells the teacher after save_question answered.
export interface SaveOutcome {
  id: string;
  skipped: number;
  duplicateOf: string[];
}

const SHOWN_DUPLICATES = 5;

export function saveNotes(outcome: SaveOutcome): string[] {
  const notes: string[] = [];
  if (outcome.skipped > 0) notes.push(`同文件 ${outcome.skipped} 题缺 META id 未入索引；跑 lorvix-lint 补齐`);
  const dups = outcome.duplicateOf ?? [];
  if (dups.length > 0) {
    const more = dups.length > SHOWN_DUPLICATES ? ` 等 ${dups.length} 题` : "";
    notes.push(`内容与 ${dups.slice(0, SHOWN_DUPLICATES).join("、")}${more} 完全重复`);
  }
  return notes;
}

export function saveStatus(outcome: SaveOutcome): { tone: "ok" | "warn"; text: string } {
  const notes = saveNotes(outcome);
  return notes.length > 0 ? { tone: "warn", text: `已保存，但${notes.join("；")}。` } : { tone: "ok", text: "已保存" };
}

// "CODE: detail" for a coded error, else its message.
export function failureText(error: unknown): string | undefined {
  if (error === undefined || error === null) return undefined;
  if (typeof error === "object" && !(error instanceof Error)) {
    const o = error as Record<string, unknown>;
    if (typeof o.code === "string" && o.code !== "") return `${o.code}: ${typeof o.detail === "string" ? o.detail : ""}`;
    if (typeof o.message === "string") return o.message;
    if (typeof o.detail === "string") return o.detail;
  }
  return error instanceof Error ? error.message : String(error);
}

function withoutCode(text: string, code: string): string {
  const at = text.indexOf(code);
  return text.slice(at + code.length).replace(/^[\]:：]?\s*/, "");
}

const FIXED: [string, string][] = [
  ["E-FILE-DISKFULL", "磁盘空间不足，清理后重试。"],
  ["E-FILE-LOCKED", "文件被占用或权限不足。"],
  ["E-FILE-WRITE", "写入失败，请检查磁盘与权限。"],
  ["E-FILE-INVALID-UTF8", "文件含非 UTF-8 字节（可能是 GBK 或冲突标记），请先用文本编辑器转码为 UTF-8 再保存。"],
];

export function saveErrorText(error: unknown): string {
  const text = failureText(error);
  if (text === undefined) return "未知错误";
  for (const code of ["E-FILE-MISSINGID", "E-FILE-LINT"]) {
    if (text.includes(code)) return "保存被拒：" + withoutCode(text, code);
  }
  for (const [code, message] of FIXED) if (text.includes(code)) return message;
  if (text.includes("E-CMD-IO")) return "操作失败：" + withoutCode(text, "E-CMD-IO");
  return text;
}
