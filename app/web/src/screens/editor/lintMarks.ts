// Lint findings as marks over the editor's document: one mark per finding, over its whole line.
import type { Text } from "@codemirror/state";
import type { Diagnostic } from "../../frame/wire";
export type { Diagnostic };

export interface LintMark {
  from: number;
  to: number;
  severity: "error" | "warning" | "info";
  message: string;
  source: string;
}

export const LINT_SOURCE = "lorvix-core";

function markSeverity(severity: string): LintMark["severity"] {
  return severity === "error" || severity === "warning" ? severity : "info";
}

// Line 0 means "somewhere in the file" and lands on the first line; lines past the end on the last.
export function lintMarks(doc: Text, diagnostics: readonly Diagnostic[]): LintMark[] {
  return diagnostics.map((d) => {
    const n = Math.min(Math.max(Math.trunc(d.line) || 1, 1), doc.lines);
    const line = doc.line(n);
    return {
      from: line.from,
      to: line.to,
      severity: markSeverity(d.severity),
      message: `${d.rule}: ${d.message}`,
      source: LINT_SOURCE,
    };
  });
}
