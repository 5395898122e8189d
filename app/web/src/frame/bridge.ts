// The window shell's bridge object, injected before the interface's scripts
// run. Its presence decides the run mode for the page's whole life: with it
// the interface is the desktop application, without it a browser demo.
export interface BridgeEvent {
  event: string;
  id: number;
  payload: unknown;
  source: string | null;
}

export interface Bridge {
  invoke(command: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (e: BridgeEvent) => void): Promise<() => Promise<unknown>>;
  unlisten(event: string, id: number): Promise<unknown>;
  emit(event: string, payload?: unknown): Promise<unknown>;
  emitTo(target: string, event: string, payload?: unknown): Promise<unknown>;
  convertFileSrc(path: string, protocol?: string): string;
  readonly metadata: { readonly windowLabel: string };
}

declare global {
  interface Window {
    __LORVIX_BRIDGE__?: Bridge;
  }
}

const found: Bridge | null =
  typeof window !== "undefined" && window.__LORVIX_BRIDGE__ ? window.__LORVIX_BRIDGE__ : null;

export type RunMode = "desktop" | "demo";
export const runMode: RunMode = found ? "desktop" : "demo";
export const isDesktop = runMode === "desktop";

// The bridge, or a rejection in the demo mode (screens there do not call).
export function bridge(): Bridge {
  if (!found) throw new Error("no backend in the browser demo");
  return found;
}

// The web view's address of a local file.
export function fileSrc(path: string): string {
  return bridge().convertFileSrc(path);
}
