// An update artefact for the fake update service: a ZIP of the program (with
// an incompressible file, so that the download has several progress events),
// signed with a fresh key by the real minisign.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { until } from "./fixture";
import type { TestHost } from "./host";

export const NEW_PROGRAM = "#!/bin/sh\n# the program after the update\n";

export interface Signed {
  artefact: string;
  signature: string;
  pubkey: string;
}

export function signedUpdate(): Signed {
  const dir = mkdtempSync(join(tmpdir(), "lorvix-update-e2e-"));
  try {
    const pub = join(dir, "key.pub");
    const sec = join(dir, "key.sec");
    execFileSync("/usr/bin/minisign", ["-G", "-W", "-f", "-p", pub, "-s", sec], { stdio: "ignore" });
    const zip = join(dir, "update.zip");
    execFileSync("python3", [
      "-c",
      [
        "import os,sys,zipfile",
        "with zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED) as z:",
        " i=zipfile.ZipInfo('bin/lorvix-local'); i.external_attr=0o100755<<16; i.create_system=3",
        " z.writestr(i, sys.argv[2])",
        " j=zipfile.ZipInfo('share/lorvix/filler.bin'); j.external_attr=0o100644<<16; j.create_system=3",
        " z.writestr(j, os.urandom(1<<20))",
      ].join("\n"),
      zip,
      NEW_PROGRAM,
    ]);
    execFileSync("/usr/bin/minisign", ["-S", "-s", sec, "-m", zip, "-t", "lorvix e2e"], { stdio: "ignore" });
    const b64 = (p: string) => readFileSync(p).toString("base64");
    return { artefact: b64(zip), signature: b64(zip + ".minisig"), pubkey: b64(pub) };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// What the fake update service reports (GET updater/state).
export interface UpdaterState {
  requests: string[];
  restarts: number;
  program: string;
  cache: string[];
  held: string[];
}

// The service offers 9.0.0 to 0.1.0 unless `extra` says otherwise.
export function startUpdates(host: TestHost, signed: Signed, extra: Record<string, unknown> = {}): Promise<void> {
  return host.post("updater/start", { ...signed, version: "9.0.0", currentVersion: "0.1.0", ...extra });
}

export const updaterState = (host: TestHost) => host.get<UpdaterState>("updater/state");
export const heldAt = (host: TestHost, point: string) =>
  until(async () => (await updaterState(host)).held.includes(point), `the updater held at ${point}`);
