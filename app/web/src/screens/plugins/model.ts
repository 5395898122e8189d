// What the plugin screens decide without the backend: the version order of
// the built-in list, the panel address check, the session nonce and the
// relay between a panel's message port and `plugin_panel_invoke`.
import type { ArgsOf } from "../../frame/commandMap";
import { errorMessage } from "../../frame/errors";
import type { BuiltinPlugin, InstalledPlugin, ManifestPreview } from "../../frame/wire";
export type { BuiltinPlugin, InstalledPlugin, ManifestPreview };

// The permissions whose confirmation carries a warning, by key of the texts.
export const HIGH_RISK: Record<string, string> = { "net.fetch": "netFetch", "question.write": "questionWrite" };
// What each permission lets a plugin do, by key of the texts.
export const PERMISSION_MEANING: Record<string, string> = {
  "question.read": "questionRead",
  "question.write": "questionWrite",
  "kv.readwrite": "kvReadwrite",
  "net.fetch": "netFetch",
};

// Part by part on the dot-separated numbers; a non-number and a missing part count as 0.
export function compareVersions(a: string, b: string): number {
  const pa = a.split(".");
  const pb = b.split(".");
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const x = Number(pa[i] ?? 0) || 0;
    const y = Number(pb[i] ?? 0) || 0;
    if (x !== y) return x < y ? -1 : 1;
  }
  return 0;
}

export type BuiltinAction = "installed" | "update" | "install";

export function builtinAction(p: BuiltinPlugin): BuiltinAction {
  if (!p.installed) return "install";
  if (p.installedVersion !== null && compareVersions(p.installedVersion, p.version) < 0) return "update";
  return "installed";
}

// The panel's address must be one of the window shell's two forms of the
// panel scheme and lie in the plugin's own folder.
export function panelAddressValid(address: string, pluginId: string): boolean {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return false;
  }
  const scheme =
    (url.protocol === "plugin-panel:" && url.hostname === "localhost") ||
    (url.protocol === "http:" && url.hostname === "plugin-panel.localhost");
  return scheme && url.pathname.split("/")[1] === pluginId;
}

// 24 random bytes as 48 lower-case hexadecimal characters.
export function sessionNonce(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(24));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

export type Invoke = (command: "plugin_panel_invoke", args: ArgsOf<"plugin_panel_invoke">) => Promise<unknown>;

export interface RelayOptions {
  port: MessagePort;
  nonce: string;
  // The panel this relay was opened for and the open library: never taken from a message.
  pluginId: string;
  libPath: string;
  invoke: Invoke;
}

// Answers the panel's calls on `port` until the returned function closes it;
// replies that arrive after that are dropped.
export function startRelay({ port, nonce, pluginId, libPath, invoke }: RelayOptions): () => void {
  let open = true;
  port.onmessage = (event: MessageEvent) => {
    const m: unknown = event.data;
    if (typeof m !== "object" || m === null) return;
    const { method, requestId, sessionNonce: given, params } = m as Record<string, unknown>;
    if (typeof method !== "string" || typeof requestId !== "string" || typeof given !== "string" || given !== nonce) return;
    invoke("plugin_panel_invoke", { pluginId, libPath, method, params: params ?? null }).then(
      (result) => open && port.postMessage({ requestId, result, sessionNonce: nonce }),
      (failure) => open && port.postMessage({ requestId, error: errorMessage(failure), sessionNonce: nonce }),
    );
  };
  return () => {
    open = false;
    port.onmessage = null;
    port.close();
  };
}
