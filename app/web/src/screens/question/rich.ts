// Rich blocks rendered by the backend, at most N at once (N asked once),
// the rest waiting first in, first out.
import { invokeRaw } from "../../frame/commands";

export const DEFAULT_LIMIT = 3;

export class Slots {
  private running = 0;
  private waiting: (() => void)[] = [];
  constructor(private readonly limit: () => Promise<number>) {}
  async run<T>(job: () => Promise<T>): Promise<T> {
    const n = await this.limit();
    if (this.running >= n) await new Promise<void>((go) => this.waiting.push(go));
    else this.running++;
    try {
      return await job();
    } finally {
      const next = this.waiting.shift();
      if (next) next();
      else this.running--;
    }
  }
}

let limit: Promise<number> | null = null;
function renderLimit(): Promise<number> {
  if (!limit) {
    limit = invokeRaw("render_concurrency_limit").then(
      (n) => (Number.isInteger(n) && n >= 1 ? n : DEFAULT_LIMIT),
      () => {
        limit = null; // asked again after a failure
        return DEFAULT_LIMIT;
      },
    );
  }
  return limit;
}

const slots = new Slots(renderLimit);

export function renderRichBlock(fragmentTex: string, cacheDir: string, templateDir: string | null): Promise<string> {
  // The backend needs the template folder; without one the block stays as source.
  if (templateDir === null) return Promise.reject(new Error("no TeX template folder"));
  return slots.run(async () => {
    const r = await invokeRaw("render_rich_block", { fragmentTex, templateDir, cacheDir });
    return r.pngPath;
  });
}

export const HINTS: [RegExp, string][] = [
  [/Undefined control sequence/, "命令未定义：检查拼写，或确认所需宏包已写入模板 preamble.tex"],
  [/Environment .* undefined/i, "环境未定义：渲染模板缺少对应宏包，请更新模板 preamble.tex"],
  [/Missing \$ inserted/i, "数学定界符不匹配：检查 $…$ 是否成对闭合"],
  [/Runaway argument/, "参数未闭合：检查花括号是否配对"],
  [/File .* not found/i, "文件未找到：富块引用的文件不存在，且安全限制禁止读取工作目录外的文件"],
];

export function hintFor(message: string): string | null {
  return HINTS.find(([re]) => re.test(message))?.[1] ?? null;
}
