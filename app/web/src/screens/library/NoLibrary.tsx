// What a settings tab that needs an open library shows without one.
import { useT } from "../../texts/react";

export function NoLibrary({ feature }: { feature: string }) {
  const t = useT("library");
  return (
    <div className="lr-placeholder">
      <p>{t("maintenance.noLibrary")}</p>
      <p className="lr-muted">{t("maintenance.noLibraryHint", { feature })}</p>
    </div>
  );
}
