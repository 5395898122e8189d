// Events that do not carry the session nonce never reach a screen; the first
// drop of each event name is logged once in the backend's log.
import { describe } from "vitest";
import { expect, test, until } from "../harness/fixture";

interface LogEntry {
  msg: string;
  level: string;
  fields: Record<string, unknown>;
}

describe("authenticated events", () => {
  test("forged events are dropped and logged once per name; the real nonce passes", async ({ host, launch }) => {
    const { page } = await launch();
    await page.getByRole("main", { name: "Lorvix 工作区" }).waitFor();
    const history = () => page.evaluate(() => localStorage.getItem("lr-libpath-history"));
    const moved = { status: "completed", oldPath: host.library, newPath: "/moved/library", questionsMigrated: 1, warnings: [], warningsTruncated: 0 };

    await host.post("emit", { event: "library://migrate-progress", payload: moved });
    await host.post("emit", { event: "library://migrate-progress", payload: { ...moved, __nonce: "f".repeat(64) } });
    await host.post("emit", { event: "auth://login-result", payload: [1, 2] });
    const drops = await until(async () => {
      const log = await host.get<LogEntry[]>("log");
      const d = log.filter((e) => e.msg.includes("[event-auth] dropped unauthenticated event"));
      return d.length >= 2 ? d : null;
    }, "the drop warnings");
    await page.waitForTimeout(300);
    const again = (await host.get<LogEntry[]>("log")).filter((e) => e.msg.includes("[event-auth]"));
    expect(again).toHaveLength(2);
    // The interface's fields travel as one JSON text in the backend's entry.
    const fields = (e: LogEntry) => JSON.parse(String(e.fields.fields_json)) as Record<string, unknown>;
    // Each warning is its own log call; the backend may write them in either order.
    const seen = drops.map((e) => [e.level, String(fields(e).event), fields(e).reason]);
    seen.sort((a, b) => String(a[1]).localeCompare(String(b[1])));
    expect(seen).toEqual([
      ["warn", "auth://login-result", "not-object"],
      ["warn", "library://migrate-progress", "missing-nonce"],
    ]);
    expect(await history()).toBe(JSON.stringify([host.library]));

    const nonce = await host.invoke<string>("event_nonce");
    await host.post("emit", { event: "library://migrate-progress", payload: { ...moved, __nonce: nonce } });
    await until(async () => (await history()) === JSON.stringify(["/moved/library"]), "the moved library");
  });
});
