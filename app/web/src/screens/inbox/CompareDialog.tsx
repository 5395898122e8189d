// A candidate beside the library questions it may duplicate.
import { useState } from "react";
import type { CandidateQuestion } from "../../frame/wire";
import { useT } from "../../texts/react";
import { Dialog } from "../library/Dialog";
import { Markup } from "../question/Display";
import { parseQuestion } from "../question/record";

export function CompareDialog({ c, current, onClose }: { c: CandidateQuestion; current: string; onClose: () => void }) {
  const t = useT("import");
  const hits = c.duplicates ?? [];
  const [at, setAt] = useState(0);
  const hit = hits[at];
  return (
    <Dialog title={t("review.compare")} onClose={onClose} width={960}>
      <div className="lr-compare-hits">
        {hits.map((h, i) => (
          <button key={h.qid + i} type="button" className="lr-button lr-button-small" aria-pressed={i === at} onClick={() => setAt(i)}>
            {h.qid} {t("review.similarity", { percent: Math.round(h.similarity * 100) })} {h.source === "public" ? t("card.publicLib") : t("card.localLib")}
          </button>
        ))}
      </div>
      <div className="lr-compare">
        <section>
          <h3>{t("review.compareCurrent")}</h3>
          <Markup text={current} ctx={{ id: c.item_id, library: null, query: "" }} block />
        </section>
        <section>
          <h3>
            {t("review.compareExisting")} {hit?.qid}
          </h3>
          {hit && <Markup text={parseQuestion(hit.raw).stem} ctx={{ id: hit.qid, library: null, query: "" }} block />}
        </section>
      </div>
      <div className="lr-modal-actions">
        <button type="button" className="lr-button" onClick={onClose}>
          {t("review.close")}
        </button>
      </div>
    </Dialog>
  );
}
