// The questions this user gave to the shared pool, each revocable, and all
// at once after a confirmation; the privacy tab mounts it.
import { useCallback, useEffect, useState } from "react";
import { callCommand } from "../../frame/commands";
import { toast } from "../../frame/toasts";
import { useBusyRun } from "../../frame/useBusyRun";
import type { Contribution, ContributionList, RevokeTarget } from "../../frame/wire";
import { useT } from "../../texts/react";
import { Confirm } from "./Confirm";
import { contributionStatus } from "./model";
import "./account.css";

const EMPTY: ContributionList = { contributions: [], activeCount: 0 };

function Row({ c, busy, onRevoke }: { c: Contribution; busy: boolean; onRevoke: () => void }) {
  const t = useT("settings");
  const status = contributionStatus(c, Date.now());
  const date = new Date(c.contributedAt);
  const label =
    status.kind === "purged"
      ? t("contributions.purged")
      : status.kind === "revoking"
        ? status.hoursLeft === null
          ? t("contributions.revokingSoon")
          : t("contributions.revoking", { hours: status.hoursLeft })
        : t("contributions.active");
  return (
    <tr data-lr-contribution={c.contributionId}>
      <td className="lr-contrib-hash">{c.questionHash.slice(0, 12)}</td>
      <td>{Number.isNaN(date.getTime()) ? c.contributedAt : date.toLocaleDateString()}</td>
      <td>{label}</td>
      <td>
        {!c.revokedAt && (
          <button type="button" className="lr-button" disabled={busy} onClick={onRevoke}>
            {t("contributions.revoke")}
          </button>
        )}
      </td>
    </tr>
  );
}

export function ContributionsSection() {
  const t = useT("settings");
  const [list, setList] = useState<ContributionList | null>(null);
  const [confirming, setConfirming] = useState(false);
  const { busy, run } = useBusyRun();

  const reload = useCallback(async () => {
    try {
      const r = await callCommand("contribution_list");
      setList({ contributions: Array.isArray(r.contributions) ? r.contributions : [], activeCount: r.activeCount ?? 0 });
    } catch {
      setList(EMPTY);
    }
  }, []);
  useEffect(() => {
    void reload();
  }, [reload]);

  const revoke = (target: RevokeTarget, done: string) =>
    run(async () => {
      try {
        await callCommand("contribution_revoke", { target });
        toast.success(t(done));
      } catch {
        toast.error(t("contributions.failed"));
      }
      await reload();
    });

  const rows = (list?.contributions ?? []).filter((c) => !c.purgeCompletedAt);
  return (
    <section className="lr-account-section" aria-label={t("contributions.title")} data-lr-section="contributions">
      <h4>{t("contributions.title")}</h4>
      <p className="lr-muted lr-small">{t("contributions.subtitle")}</p>
      {list === null ? (
        <p className="lr-muted">{t("contributions.loading")}</p>
      ) : (
        <>
          <div className="lr-account-row">
            <strong>{t("contributions.header", { count: list.activeCount })}</strong>
            <button
              type="button"
              className="lr-button"
              disabled={busy || list.activeCount === 0}
              onClick={() => setConfirming(true)}
            >
              {t("contributions.revokeAll")}
            </button>
          </div>
          {rows.length === 0 ? (
            <p className="lr-muted">{t("contributions.empty")}</p>
          ) : (
            <table className="lr-contrib-table">
              <tbody>
                {rows.map((c) => (
                  <Row
                    key={c.contributionId}
                    c={c}
                    busy={busy}
                    onRevoke={() => void revoke({ kind: "single", contributionId: c.contributionId }, "contributions.revoked")}
                  />
                ))}
              </tbody>
            </table>
          )}
        </>
      )}
      {confirming && (
        <Confirm
          title={t("contributions.revokeAllTitle")}
          text={t("contributions.revokeAllText")}
          cancel={t("contributions.cancel")}
          confirm={t("contributions.confirm")}
          onCancel={() => setConfirming(false)}
          onConfirm={() => {
            setConfirming(false);
            void revoke({ kind: "all" }, "contributions.allRevoked");
          }}
        />
      )}
    </section>
  );
}
