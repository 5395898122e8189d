// What the desktop shows until a library is loaded; the library screens
// build the welcome screen on it.
import { useT } from "../texts/react";
import { ContextMenuArea } from "./ContextMenu";
import { useTheme } from "./theme";

export function StartScreen() {
  const t = useT();
  const theme = useTheme();
  return (
    <ContextMenuArea
      className="lr-start-root"
      available={(i) => i === "toggle-theme"}
      run={(i) => i === "toggle-theme" && theme.toggle()}
    >
      <main className="lr-start">
        <img className="lr-start-logo" src="/icon.svg" alt="" width={96} height={96} />
        <h1 className="lr-start-title">{t("app")}</h1>
      </main>
    </ContextMenuArea>
  );
}
