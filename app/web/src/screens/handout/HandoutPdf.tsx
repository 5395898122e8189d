// The rendered handout's PDF, read through the exam output's command.
import { useEffect, useState } from "react";
import { callCommand } from "../../frame/commands";
import { errorMessage } from "../../frame/errors";
import { useT } from "../../texts/react";

export function HandoutPdf({ pdfPath }: { pdfPath: string }) {
  const t = useT("exam");
  const [size, setSize] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    setSize(null);
    setError(null);
    callCommand<ArrayBuffer>("read_exam_pdf", { pdfPath })
      .then((bytes) => live && setSize(bytes.byteLength))
      .catch((e) => live && setError(errorMessage(e)));
    return () => {
      live = false;
    };
  }, [pdfPath]);
  return (
    <div className="lr-handout-pdf" data-lr-pdf={pdfPath}>
      {error ? (
        <p className="lr-error-text">{t("handout.failed", { error })}</p>
      ) : (
        <p>
          PDF · {size === null ? "…" : Math.max(1, Math.round(size / 1024)) + " KB"} · <code>{pdfPath}</code>
        </p>
      )}
    </div>
  );
}
