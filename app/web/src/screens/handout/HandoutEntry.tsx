// Opening the handout editor: the button, and the editor over the workspace
// for the browser's subject and basket.
import { useCallback } from "react";
import { useWorkspace } from "../../frame/store";
import { useT } from "../../texts/react";
import { useBrowser } from "../browser/state";
import { HandoutEditor } from "./HandoutEditor";

export function HandoutButton({ className = "lr-tool-button" }: { className?: string }) {
  const t = useT("exam");
  const { setOverlay } = useWorkspace();
  return (
    <button type="button" className={className} onClick={() => setOverlay("handout", true)}>
      {t("handout.open")}
    </button>
  );
}

export function HandoutOverlay() {
  const { overlays, setOverlay, view } = useWorkspace();
  const { basket } = useBrowser();
  const close = useCallback(() => setOverlay("handout", false), [setOverlay]);
  if (!overlays.handout) return null;
  return <HandoutEditor subject={view.subject} basket={basket} onClose={close} />;
}
