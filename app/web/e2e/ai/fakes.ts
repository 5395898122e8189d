// The host's AI peers from a test: provider fakes, their scripts and what
// they received, the cloud fake and this host's keychain services.
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import type { Page } from "playwright-core";
import type { TestHost } from "../harness/host";

export type Family = "openai" | "anthropic" | "gemini" | "zhipu" | "ollama" | "lmstudio";

export interface FakeReply {
  status?: number;
  body?: string;
  json?: unknown;
  delayMs?: number;
}

export interface Received {
  method: string;
  target: string;
  headers: Record<string, string>;
  body: string;
}

export class Fake {
  constructor(
    private readonly host: TestHost,
    readonly name: string,
    readonly base: string,
  ) {}

  static async start(host: TestHost, name: string, family: Family, routes: string[] = []): Promise<Fake> {
    const r = await fetch(`${host.origin}/__lorvix/test/ai/fake`, {
      method: "POST",
      headers: { "Lorvix-Test-Token": host.token },
      body: JSON.stringify({ name, family, routes }),
    });
    if (!r.ok) throw new Error(`fake ${name}: ${r.status} ${await r.text()}`);
    return new Fake(host, name, ((await r.json()) as { base: string }).base);
  }

  script(path: string, replies: FakeReply[]): Promise<void> {
    return this.host.post("ai/script", { name: this.name, path, replies });
  }

  always(path: string, reply: FakeReply): Promise<void> {
    return this.host.post("ai/script", { name: this.name, path, always: true, replies: [reply] });
  }

  acceptKeys(keys: string[]): Promise<void> {
    return this.host.post("ai/accept-keys", { name: this.name, keys });
  }

  requests(): Promise<Received[]> {
    return this.host.get<Received[]>(`ai/requests/${this.name}`);
  }
}

// A chat reply as the Ollama family writes it.
export const ollamaChat = (text: string) => ({
  json: { model: "m", message: { role: "assistant", content: text }, done: true, prompt_eval_count: 3, eval_count: 5 },
});

export async function keychainServices(host: TestHost): Promise<{ keyService: string; tokenService: string }> {
  return host.get("ai/services");
}

// What the test keyring holds for this host, or null.
export function secretLookup(service: string, account: string): string | null {
  try {
    return execFileSync("secret-tool", ["lookup", "service", service, "account", account], { encoding: "utf8" });
  } catch {
    return null;
  }
}

export const configDir = (host: TestHost) => join(host.root, "config", "app.lorvix.local");

// The AI tab of the settings dialog.
export async function openAiSettings(page: Page): Promise<void> {
  await page.getByRole("main", { name: "Lorvix 工作区" }).waitFor();
  await page.getByRole("button", { name: "帮助" }).click();
  await page.getByRole("menuitem", { name: "偏好设置" }).click();
  await page.getByRole("tab", { name: "AI" }).click();
  await page.getByText("AI 集成").first().waitFor();
}

// AI settings written through the real commands before the page opens.
export async function configureAi(host: TestHost, settings: Record<string, unknown>, consented = true): Promise<void> {
  await host.invoke("ai_set_consent", { libPath: host.library, consented });
  await host.invoke("ai_update_settings", { libPath: host.library, ...settings });
}
