// One UI test host per test: its own HOME and XDG folders, a copy of the
// sample library, and helpers for the host's command and test endpoints.
import { spawn, type ChildProcess } from "node:child_process";
import { randomBytes } from "node:crypto";
import { cpSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { BUDGET } from "./budgets";

const CLOSED_ORIGINS = {
  LORVIX_CLOUD_API_BASE: "http://127.0.0.1:9",
  LORVIX_SYNC_API_BASE: "http://127.0.0.1:9",
  LORVIX_WEB_BASE: "http://127.0.0.1:9",
};

export const REPO = resolve(dirname(fileURLToPath(import.meta.url)), "../../../..");
export const SAMPLE_LIBRARY = join(REPO, "resources/sample-library");
const HOST_BINARY =
  process.env.LORVIX_UI_TEST_HOST ?? join(REPO, "build/debug/tools/ui-test-host/lorvix-ui-test-host");
// The WebAssembly test plugins, built from tests/fixtures/plugins/ beside the host.
export const TEST_PLUGINS = join(dirname(HOST_BINARY), "..", "..", "test-plugins");

// libfaketime's variables when this run is on a shifted clock, else none.
function shiftedClockEnv(): Record<string, string> {
  const { FAKETIME, LD_PRELOAD, NO_FAKE_STAT, FAKETIME_DONT_FAKE_MONOTONIC } = process.env;
  if (!FAKETIME || !LD_PRELOAD?.includes("faketime")) return {};
  return {
    FAKETIME,
    LD_PRELOAD,
    ...(NO_FAKE_STAT ? { NO_FAKE_STAT } : {}),
    ...(FAKETIME_DONT_FAKE_MONOTONIC ? { FAKETIME_DONT_FAKE_MONOTONIC } : {}),
  };
}

export interface HostEvent {
  seq: number;
  event: string;
  payload: unknown;
  source: string;
}

export class TestHost {
  private constructor(
    readonly origin: string,
    readonly token: string,
    readonly root: string,
    readonly library: string,
    private readonly child: ChildProcess,
  ) {}

  // `readOnly`: folders under the host's root, prepared by `prepare`, that the
  // host sees as a read-only file system (a bubblewrap bind); `writable`:
  // folders inside those that it may write all the same. `env`: more of the
  // host's environment, made from the root.
  static async start(
    options: {
      readOnly?: string[];
      writable?: string[];
      prepare?: (root: string) => void;
      env?: (root: string) => Record<string, string>;
    } = {},
  ): Promise<TestHost> {
    const root = mkdtempSync(join(tmpdir(), "lorvix-ui-"));
    const home = join(root, "home");
    for (const d of ["home", "config", "data", "cache", "state", "runtime"]) mkdirSync(join(root, d), { mode: 0o700 });
    const library = join(root, "libraries", "sample-library");
    cpSync(SAMPLE_LIBRARY, library, { recursive: true, filter: (src) => !src.includes("/.index") });
    options.prepare?.(root);
    const token = randomBytes(16).toString("hex");
    const readOnly = (options.readOnly ?? []).map((p) => join(root, p));
    const writable = (options.writable ?? []).map((p) => join(root, p));
    const binds = [...readOnly.flatMap((p) => ["--ro-bind", p, p]), ...writable.flatMap((p) => ["--bind", p, p])];
    const [program, args] = readOnly.length
      ? ["bwrap", ["--die-with-parent", "--bind", "/", "/", "--dev", "/dev", ...binds, HOST_BINARY]]
      : [HOST_BINARY, []];
    const child = spawn(program, args, {
      env: {
        PATH: process.env.PATH ?? "/usr/bin:/bin",
        HOME: home,
        XDG_CONFIG_HOME: join(root, "config"),
        XDG_DATA_HOME: join(root, "data"),
        XDG_CACHE_HOME: join(root, "cache"),
        XDG_STATE_HOME: join(root, "state"),
        XDG_RUNTIME_DIR: join(root, "runtime"),
        LORVIX_UI_TEST_TOKEN: token,
        // The maker's services are never reached from a test: a closed
        // loopback port unless a test names its fake.
        ...CLOSED_ORIGINS,
        ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? "detect_leaks=0",
        // The test keyring of the session, when the suite runs inside one.
        ...(process.env.DBUS_SESSION_BUS_ADDRESS ? { DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS } : {}),
        // A suite run on a shifted clock (libfaketime) puts the host on it too,
        // so that what the host stamps the page reads on the same day.
        ...shiftedClockEnv(),
        // Last: a test's own environment wins over the defaults above.
        ...options.env?.(root),
      },
      stdio: ["pipe", "pipe", "inherit"],
    });
    const ready = await new Promise<{ port: number }>((ok, fail) => {
      const lines = createInterface({ input: child.stdout! });
      const timer = setTimeout(() => {
        child.kill("SIGKILL");
        fail(new Error(`the UI test host did not listen within ${BUDGET.serverStart} ms`));
      }, BUDGET.serverStart);
      lines.once("line", (l) => {
        clearTimeout(timer);
        ok(JSON.parse(l));
      });
      child.once("exit", (code) => {
        clearTimeout(timer);
        fail(new Error(`the UI test host ended with ${code} before listening`));
      });
      child.once("error", fail);
    });
    return new TestHost(`http://127.0.0.1:${ready.port}`, token, root, library, child);
  }

  async stop(): Promise<void> {
    const ended = new Promise((ok) => this.child.once("exit", ok));
    this.child.stdin?.end();
    const timer = setTimeout(() => this.child.kill("SIGKILL"), 5000);
    await ended;
    clearTimeout(timer);
    rmSync(this.root, { recursive: true, force: true });
  }

  private async request(path: string, init: RequestInit = {}): Promise<Response> {
    const headers = new Headers(init.headers);
    headers.set("Lorvix-Test-Token", this.token);
    return fetch(this.origin + path, { ...init, headers });
  }

  // A command through the host's dispatcher: its value, or a throw with the failure value.
  async invoke<T = unknown>(command: string, args: unknown = {}): Promise<T> {
    const r = await this.request("/__lorvix/invoke", {
      method: "POST",
      headers: { "Lorvix-Command": encodeURIComponent(command), "Content-Type": "application/json" },
      body: JSON.stringify(args),
    });
    const reply = (await r.json()) as { ok?: T; err?: unknown };
    if ("err" in reply) throw reply.err;
    return reply.ok as T;
  }

  // From `after` on; without it, the position of now.
  async events(after?: number): Promise<{ next: number; events: HostEvent[] }> {
    return (await this.request(`/__lorvix/events${after === undefined ? "" : `?after=${after}`}`)).json();
  }

  async get<T = unknown>(what: string): Promise<T> {
    return (await this.request(`/__lorvix/test/${what}`)).json() as Promise<T>;
  }

  async post<T = unknown>(what: string, body: unknown): Promise<T> {
    const r = await this.request(`/__lorvix/test/${what}`, { method: "POST", body: JSON.stringify(body) });
    if (!r.ok) throw new Error(`${what}: ${r.status} ${await r.text()}`);
    return (await r.json()) as T;
  }

  // Files dropped on the window, as the shell tells the page of them.
  async drop(paths: string[]): Promise<unknown> {
    return this.post("emit", { event: "shell://drag-drop", payload: { paths, position: { x: 400, y: 300 } } });
  }

  // The library's index built by a real scan, before the page opens it.
  async scanLibrary(path = this.library): Promise<unknown> {
    const { next } = await this.events();
    const requestId = await this.invoke<number>("scan_library", { path });
    let after = next;
    for (;;) {
      const batch = await this.events(after);
      after = batch.next;
      const hit = batch.events.find(
        (e) => e.event === "library://scan-result" && (e.payload as { requestId: number }).requestId === requestId,
      );
      if (hit) return hit.payload;
    }
  }
}
