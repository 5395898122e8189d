// A pack export that first asks the backend what an import of the pack would
// refuse, and lets the teacher decide on that before anything is written.
import { useCallback, useMemo, useState, type ReactNode } from "react";
import { callCommand } from "../../frame/commands";
import { saveDialog } from "../../frame/shell";
import type { ExportCheck } from "../../frame/wire";
import { formatNumber } from "../../texts/format";
import { useT } from "../../texts/react";
import { Dialog } from "./Dialog";
import "./packExport.css";

type Refused = ExportCheck["refused"][number];

export type ReasonCount = { message: string; count: number };

// How many questions each reason holds back, most first; `reasons` gives a
// question's, each counted once per question.
export function countReasons<T>(items: readonly T[], reasons: (item: T) => readonly string[]): ReasonCount[] {
  const counts = new Map<string, number>();
  for (const item of items) for (const message of new Set(reasons(item))) counts.set(message, (counts.get(message) ?? 0) + 1);
  return [...counts].map(([message, count]) => ({ message, count })).sort((a, b) => b.count - a.count);
}

// A reason whatever the line it was found at.
export const refusalSummary = (refused: readonly Refused[]) => countReasons(refused, (q) => q.reasons.map((r) => r.message));

export function ReasonCounts({ counts, label }: { counts: readonly ReasonCount[]; label: string }) {
  const t = useT("library");
  return (
    <ul className="lr-pack-check-summary" aria-label={label}>
      {counts.map((r) => (
        <li key={r.message}>
          <span>{r.message}</span>
          <strong>{t("packCheck.reasonCount", { n: formatNumber(r.count) })}</strong>
        </li>
      ))}
    </ul>
  );
}

function RefusalsDialog({ check, onAnswer }: { check: ExportCheck; onAnswer: (go: boolean) => void }) {
  const t = useT("library");
  const summary = useMemo(() => refusalSummary(check.refused), [check]);
  const refused = formatNumber(check.refused.length);
  return (
    <Dialog
      title={t("packCheck.title", { n: refused })}
      description={t("packCheck.description", { total: formatNumber(check.question_count), n: refused })}
      width={560}
      onClose={() => onAnswer(false)}
    >
      <ReasonCounts counts={summary} label={t("packCheck.reasons")} />
      <details className="lr-pack-check-list">
        <summary>{t("packCheck.list", { n: refused })}</summary>
        <ul>
          {check.refused.map((q) => (
            <li key={q.id}>
              {q.id}：{q.message}
            </li>
          ))}
        </ul>
      </details>
      <div className="lr-modal-actions">
        <button type="button" className="lr-button" onClick={() => onAnswer(false)}>
          {t("packCheck.cancel")}
        </button>
        <button type="button" className="lr-button lr-button-primary" onClick={() => onAnswer(true)}>
          {t("packCheck.exportAnyway")}
        </button>
      </div>
    </Dialog>
  );
}

// `choose` checks, asks when something would be refused, then shows the save
// dialog: the path to write the pack to, or null when the teacher stopped.
// `dialog` is to be drawn by the caller; `checking` while the check runs.
export function usePackExport(): {
  choose: (library: string, ids: readonly string[] | null, name: string, filter: string) => Promise<string | null>;
  checking: boolean;
  dialog: ReactNode;
} {
  const [asking, setAsking] = useState<{ check: ExportCheck; answer: (go: boolean) => void } | null>(null);
  const [checking, setChecking] = useState(false);
  const choose = useCallback(async (library: string, ids: readonly string[] | null, name: string, filter: string) => {
    setChecking(true);
    let check: ExportCheck;
    try {
      check = await callCommand("check_library_export", { library, questionIds: ids });
    } finally {
      setChecking(false);
    }
    if (check.refused.length > 0) {
      const go = await new Promise<boolean>((answer) => setAsking({ check, answer }));
      setAsking(null);
      if (!go) return null;
    }
    return saveDialog(name, [{ name: filter, extensions: ["lrpack"] }]);
  }, []);
  const dialog = asking && <RefusalsDialog check={asking.check} onAnswer={asking.answer} />;
  return { choose, checking, dialog };
}
