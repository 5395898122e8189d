// The shell loads the interface again when the page's web process died, with
// "recovered" in its address. The teacher is told once; the address loses
// the parameter so that a later reload says nothing.
import { translate } from "../texts/catalogue";
import { LIBPATH_HISTORY, read } from "./settings";
import { toast } from "./toasts";

export const RECOVERED_PARAM = "recovered";

export function noteRecovery(): void {
  const url = new URL(window.location.href);
  if (!url.searchParams.has(RECOVERED_PARAM)) return;
  url.searchParams.delete(RECOVERED_PARAM);
  history.replaceState(history.state, "", url.pathname + url.search + url.hash);
  // The library it had open opens again as at every start.
  const text = read(LIBPATH_HISTORY).length > 0 ? "common:recovered.reopened" : "common:recovered.text";
  toast.warning(translate("common:recovered.title"), { description: translate(text), duration: 0 });
}
