// The host's OCR peers from a test: the MinerU and Mathpix fakes, their
// scripts and what they received.
import type { TestHost } from "../harness/host";

export interface Received {
  method: string;
  target: string;
  headers: Record<string, string>;
  body?: string;
  bodyLength?: number;
}

export interface MineruScript {
  states?: string[];
  errMsg?: string;
  omitZipUrl?: boolean;
  filesOrigin?: string;
  uploadUrl?: string;
  zipUrl?: string;
  key?: string;
  archive?: {
    layout?: "flat" | "paged" | "none";
    pages?: string[];
    markdown?: string;
    images?: { name: string; base64: string }[];
    oversize?: number;
  };
}

export interface MineruCanned {
  step: "batch" | "upload" | "poll" | "archive";
  status?: number;
  body?: string;
  headers?: Record<string, string>;
  delayMs?: number;
  drop?: boolean;
}

export interface MathpixPage {
  text?: string;
  latex_simplified?: string;
  error?: string;
  rawBody?: string;
  status?: number;
}

async function start<T>(host: TestHost, what: string, body: unknown): Promise<T> {
  const r = await fetch(`${host.origin}/__lorvix/test/${what}`, {
    method: "POST",
    headers: { "Lorvix-Test-Token": host.token },
    body: JSON.stringify(body),
  });
  if (!r.ok) throw new Error(`${what}: ${r.status} ${await r.text()}`);
  return (await r.json()) as T;
}

export class MineruFake {
  private constructor(
    private readonly host: TestHost,
    readonly base: string,
    readonly filesBase: string,
    readonly loopbackBase: string,
    readonly filesLoopbackBase: string,
    readonly key: string,
  ) {}

  // `saas`: at the built-in provider's origin; the poll interval is short unless given.
  static async start(
    host: TestHost,
    options: { saas?: boolean; pollMs?: number; deadlineMs?: number; requestLimitSecs?: number } = {},
  ): Promise<MineruFake> {
    const r = await start<{ base: string; filesBase: string; loopbackBase: string; filesLoopbackBase: string; key: string }>(
      host,
      "ocr/mineru/start",
      options,
    );
    return new MineruFake(host, r.base, r.filesBase, r.loopbackBase, r.filesLoopbackBase, r.key);
  }

  script(script: MineruScript): Promise<void> {
    return this.host.post("ocr/mineru/script", script);
  }

  canned(answer: MineruCanned): Promise<void> {
    return this.host.post("ocr/mineru/canned", answer);
  }

  requests(): Promise<Record<"batch" | "upload" | "poll" | "archive", Received[]>> {
    return this.host.get("ocr/mineru/requests");
  }

  stop(): Promise<void> {
    return this.host.post("ocr/mineru/stop", {});
  }
}

export class MathpixFake {
  private constructor(
    private readonly host: TestHost,
    readonly base: string,
    readonly loopbackBase: string,
    readonly key: string,
  ) {}

  // `api`: at the Mathpix origin itself.
  static async start(host: TestHost, options: { api?: boolean } = {}): Promise<MathpixFake> {
    const r = await start<{ base: string; loopbackBase: string; key: string }>(host, "ocr/mathpix/start", options);
    return new MathpixFake(host, r.base, r.loopbackBase, r.key);
  }

  script(pages: MathpixPage[], credentials?: { appId: string; appKey: string }): Promise<void> {
    return this.host.post("ocr/mathpix/script", { pages, ...credentials });
  }

  calls(): Promise<{ calls: { mediaType: string; width: number; height: number }[]; requests: number }> {
    return this.host.get("ocr/mathpix/calls");
  }

  stop(): Promise<void> {
    return this.host.post("ocr/mathpix/stop", {});
  }
}
