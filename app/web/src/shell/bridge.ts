// The window shell's page bridge as the interface's modules see it. The
// shell installs the object before the bundle runs; in an ordinary browser
// it is absent and the interface runs in its demo mode.

export type Payload = unknown;

export interface BridgeEvent<T = Payload> {
  event: string;
  id: number;
  payload: T;
  // The window that emitted it; null for the backend's own events.
  source: string | null;
}

export type Unlisten = () => Promise<void>;

interface PageBridge {
  invoke(command: string, args?: Record<string, unknown> | ArrayBuffer | ArrayBufferView | Blob): Promise<unknown>;
  listen<T>(event: string, handler: (e: BridgeEvent<T>) => void): Promise<Unlisten>;
  unlisten(event: string, id: number): Promise<void>;
  emit(event: string, payload?: Payload): Promise<void>;
  emitTo(target: string, event: string, payload?: Payload): Promise<void>;
  convertFileSrc(path: string, protocol?: string): string;
  metadata: { windowLabel: string };
}

function bridge(): PageBridge | undefined {
  return (globalThis as { __LORVIX_BRIDGE__?: PageBridge }).__LORVIX_BRIDGE__;
}

// True inside the desktop application.
export function hasBridge(): boolean {
  return bridge() !== undefined;
}

function required(): PageBridge {
  const b = bridge();
  if (!b) throw new Error("the window shell's bridge is not present");
  return b;
}

// Resolves with the command's value (an ArrayBuffer for byte results) or
// rejects with the failure value as the backend sent it.
export function invoke<T = unknown>(
  command: string,
  args?: Record<string, unknown> | ArrayBuffer | ArrayBufferView | Blob,
): Promise<T> {
  return required().invoke(command, args) as Promise<T>;
}

export function listen<T = Payload>(event: string, handler: (e: BridgeEvent<T>) => void): Promise<Unlisten> {
  return required().listen<T>(event, handler);
}

export function emit(event: string, payload?: Payload): Promise<void> {
  return required().emit(event, payload);
}

export function emitTo(target: string, event: string, payload?: Payload): Promise<void> {
  return required().emitTo(target, event, payload);
}

// The address under which the page loads a file of the asset scope.
export function convertFileSrc(path: string): string {
  return required().convertFileSrc(path);
}

export function windowLabel(): string | undefined {
  return bridge()?.metadata.windowLabel;
}
