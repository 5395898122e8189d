// A generated library of ten thousand small questions, for the tests and
// benchmarks of the interface at a real bank's size: four types in turn,
// twenty chapters, thirty tags, and a formula in every stem.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { BUDGET } from "./budgets";
import { until, type App, type Call, type LaunchOptions } from "./fixture";
import type { TestHost } from "./host";

export const LARGE_COUNT = 10_000;
const TYPES = ["单选题", "填空题", "判断题", "解答题"];

export const largeId = (i: number) => `gen-${String(i).padStart(5, "0")}`;

export function largeQuestion(i: number): string {
  const type = TYPES[i % TYPES.length];
  const body =
    type === "单选题"
      ? `第 ${i} 题：若 $x^2 = ${i}$，则 $x$ 的值为\\paren\n\\begin{choices}\n\\item* $\\sqrt{${i}}$\n\\item $${i}$\n\\item $-${i}$\n\\item $0$\n\\end{choices}`
      : type === "填空题"
        ? `第 ${i} 题：$${i} + 1 =$ \\fillin[${i + 1}]。`
        : type === "判断题"
          ? `第 ${i} 题：$${i}$ 是偶数。\\paren[${i % 2 === 0 ? "\\true" : "\\false"}]`
          : `第 ${i} 题：求 $\\int_0^{${i}} x\\,dx$。`;
  const solution = type === "解答题" ? `\n\\begin{solution}\n$\\frac{${i}^2}{2}$\n\\end{solution}\n` : "";
  // Every question passes the save's checks: a teacher's edit of one is saved.
  const answer =
    type === "单选题" ? "%% answer: [A]\n" : type === "填空题" ? `%% answer: [${i + 1}]\n` : type === "判断题" ? `%% answer: ${i % 2 === 0}\n` : "";
  return (
    `%%LORVIX-META v=0.1\n%% id: ${largeId(i)}\n%% type: ${type}\n%% subject: 数学\n%% chapter: 章节${i % 20}/小节${i % 5}\n${answer}` +
    `%% difficulty: ${i % 101}\n%% tags: [标签${i % 30}]\n%%END-META\n\n\\begin{question}\n${body}\n\\end{question}\n${solution}`
  );
}

export const largePath = (root: string, name = "big") => join(root, "libraries", name);

// Writes the library under `root` (a folder of its own: `name`); its path.
// `shape`: question i's text as a test wants it, from the one written here.
export type Shape = (i: number, text: string) => string;
export function writeLargeLibrary(root: string, name = "big", count = LARGE_COUNT, shape: Shape = (_, text) => text): string {
  const lib = largePath(root, name);
  for (let i = 0; i < count; i++) {
    const dir = join(lib, "items", `${largeId(i)}.q`);
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, "source.lrq"), shape(i, largeQuestion(i)));
  }
  writeFileSync(
    join(lib, ".lorvixlib"),
    JSON.stringify({ schema: "0.2", id: `lib_${name}`, name: "万题库", subject: "数学", stage: "高中", createdAt: "2026-01-01T00:00:00Z" }),
  );
  return lib;
}

// The page open on a large library written under the host's root: its first
// rows drawn, and the long listings the page starts with answered, so that
// what a test then does is not queued behind them.
export async function openLarge(
  host: TestHost,
  launch: (o?: LaunchOptions) => Promise<App>,
  options: LaunchOptions = {},
  shape?: Shape,
) {
  const path = writeLargeLibrary(host.root, "big", LARGE_COUNT, shape);
  await host.scanLibrary(path);
  const app = await launch({
    ...options,
    library: false,
    // The host's sample library second, for a test that switches to it.
    storage: { "lr-libpath-history": JSON.stringify([path, host.library]), ...options.storage },
  });
  await app.page.locator(".lr-card[data-qid] .lr-q").first().waitFor({ timeout: BUDGET.largeLibrary });
  await listingsDone(host);
  return { app, path };
}

// The inbox listed, and the calls queued behind it answered: a moment with
// at most one command running.
export async function listingsDone(host: TestHost) {
  await until(
    async () => {
      const [calls, running] = await Promise.all([host.get<Call[]>("calls"), host.get<string[]>("running")]);
      return calls.some((c) => c.command === "inbox_list") && !running.includes("inbox_list") && running.length <= 1;
    },
    "the inbox listed",
    BUDGET.largeLibrary,
  );
}
