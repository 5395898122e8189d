// The web address dialog and the question pack import with its report.
import { useEffect, useState } from "react";
import { callCommand } from "../../frame/commands";
import { errorMessage } from "../../frame/errors";
import { useLibrary } from "../../frame/library";
import { pickFiles } from "../../frame/shell";
import { toast } from "../../frame/toasts";
import type { PackImportReport } from "../../frame/wire";
import { useT } from "../../texts/react";
import { resolveAiContext, type AiContext } from "../ai/context";
import { useInbox } from "../inbox/state";
import { Dialog } from "../library/Dialog";
import { countReasons, ReasonCounts } from "../library/packExport";
import { formatNumber } from "../../texts/format";
import { reportFailure, reportStaged } from "./report";

export function WebDialog({ libPath, onClose }: { libPath: string; onClose: () => void }) {
  const t = useT("import");
  const inbox = useInbox();
  const [url, setUrl] = useState("");
  const [busy, setBusy] = useState(false);
  const address = url.trim();

  const submit = async () => {
    if (busy || address === "") return;
    setBusy(true);
    let ai: AiContext | null = null;
    try {
      ai = await resolveAiContext(libPath);
    } catch (e) {
      toast.error(t("web.aiNotReady", { error: errorMessage(e) }));
    }
    try {
      const candidates = await callCommand("import_web_fetch", {
        libPath,
        url: address,
        aiProvider: ai?.provider ?? null,
        aiModel: ai?.model ?? null,
        aiApiKey: null,
      });
      if (candidates.length > 0) reportStaged(candidates, inbox.bump);
      else toast.info(t("web.empty"));
      setUrl("");
      onClose();
    } catch (e) {
      reportFailure("web.failed", e);
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog title={t("web.title")} description={t("web.description")} locked={busy} onClose={onClose}>
      <input
        className="lr-input lr-import-url"
        type="url"
        autoFocus
        value={url}
        placeholder={t("web.placeholder")}
        disabled={busy}
        onChange={(e) => setUrl(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") void submit();
        }}
      />
      <div className="lr-modal-actions">
        <button type="button" className="lr-button" disabled={busy} onClick={onClose}>
          {t("web.cancel")}
        </button>
        <button type="button" className="lr-button lr-button-primary" disabled={busy || address === ""} onClick={() => void submit()}>
          {busy ? t("web.fetching") : t("web.fetch")}
        </button>
      </div>
    </Dialog>
  );
}

// The pack is chosen as soon as this mounts; the report follows.
export function PackDialog({ libPath, onClose }: { libPath: string; onClose: () => void }) {
  const t = useT("import");
  const library = useLibrary();
  const [report, setReport] = useState<PackImportReport | null>(null);

  useEffect(() => {
    let live = true;
    (async () => {
      try {
        const [packPath] = await pickFiles(t("pack.dialogTitle"), [{ name: t("pack.filter"), extensions: ["lrpack"] }]);
        if (!packPath) return onClose();
        const result = await callCommand("import_pack", { libPath, packPath });
        if (!live) return;
        setReport(result);
        void library.open(libPath);
      } catch (e) {
        reportFailure("failed", e);
        onClose();
      }
    })();
    return () => {
      live = false;
    };
    // Runs once per opening.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  if (!report) return null;
  // The folder merge's failure stands under a name of its own.
  const failedId = (id: string) => (id === "(folders.json)" ? t("pack.folders") : id);
  const counters: [string, number][] = [
    ["imported", report.imported.length],
    ["skipped", report.skipped_duplicate.length],
    ["reassigned", report.reassigned.length],
    ["failed", report.failed.length],
  ];
  return (
    <Dialog title={t("pack.title")} description={t("pack.description")} width={480} onClose={onClose}>
      <dl className="lr-import-counters">
        {counters.map(([key, n]) => (
          <div key={key}>
            <dt>{t("pack." + key)}</dt>
            <dd>{formatNumber(n)}</dd>
          </div>
        ))}
      </dl>
      {report.reassigned.length > 0 && (
        <details>
          <summary>{t("pack.reassignedList")}</summary>
          <ul>
            {report.reassigned.map(([from, to]) => (
              <li key={from}>
                {from} → {to}
              </li>
            ))}
          </ul>
        </details>
      )}
      {report.failed.length > 0 && (
        <details open className="lr-pack-check-list">
          <summary>{t("pack.failedList")}</summary>
          {report.failed.length > 1 && <ReasonCounts counts={countReasons(report.failed, ([, message]) => [message])} label={t("pack.reasons")} />}
          <ul>
            {report.failed.map(([id, message], i) => (
              <li key={id + i}>
                {failedId(id)}：{message}
              </li>
            ))}
          </ul>
        </details>
      )}
      <div className="lr-modal-actions">
        <button type="button" className="lr-button lr-button-primary" onClick={onClose}>
          {t("pack.close")}
        </button>
      </div>
    </Dialog>
  );
}
