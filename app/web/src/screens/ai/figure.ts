// The figure generator's prompts, the checks of the generated code and its
// place in the question source.
import { findEnv } from "../question/record";

export type FigureKind = "tikz" | "typst";

export const TIKZ_LIMIT = 12_000;

export function figurePrompt(kind: FigureKind, description: string, stem: string): string {
  if (kind === "tikz")
    return [
      "你是熟悉 exam-zh 模板的数学几何图形专家。请根据描述生成一个可编译的 TikZ 几何图形。",
      "图形描述：",
      description,
      "当前题干：",
      stem,
      "要求：",
      '- 只输出 JSON，字段为 tikz 和 explanation：{"tikz": "…", "explanation": "…"}',
      "- tikz 字段必须是且只能是一个完整的 tikzpicture 环境",
      "- 不要包含 \\documentclass、导言区、\\input、\\include 等命令，不要使用 shell escape 或外部文件路径",
      "- 图形应与当前题干语义一致，使用清晰的坐标、标签和必要标注",
    ].join("\n");
  return [
    "你是熟悉 Typst 排版的数学几何图形专家。请根据题干中的图形语义生成一段可编译的 Typst 原生绘图代码。",
    "图形描述：",
    description,
    "当前题干：",
    stem,
    "要求：",
    '- 只输出 JSON，字段为 typst 和 explanation：{"typst": "…", "explanation": "…"}',
    "- 代码是一个 block 包裹的绘图，其中的元素用 place 定位",
    "- 只使用 place、polygon、line、rect、circle、path 和 text",
    "- 长度单位用 pt，整体不超过 200pt × 160pt，y 轴向下增长",
    "- 不要访问文件或系统（include、image、read、import、sys、plugin），不要出现连续两个美元符号",
    "- 生成结果只进入人工审核收件箱，不要把题目自动批准入库。",
  ].join("\n");
}

export class FigureError extends Error {}

const count = (text: string, part: string) => text.split(part).length - 1;

// The block to insert: the TikZ code checked again, or the Typst code in its
// guarded block.
export function figureBlock(kind: FigureKind, code: string): string {
  if (kind === "typst") {
    if (code.trim() === "") throw new FigureError("Typst 绘图代码不能为空");
    return `\\begin{lrqtypst}\n${code.trim()}\n\\end{lrqtypst}`;
  }
  if (code.length > TIKZ_LIMIT) throw new FigureError("TikZ 代码超过长度上限");
  if (count(code, "\\begin{tikzpicture}") !== 1 || count(code, "\\end{tikzpicture}") !== 1)
    throw new FigureError("TikZ 必须且只能包含一个 tikzpicture 环境");
  const t = code.trim();
  if (!t.startsWith("\\begin{tikzpicture}") || !t.endsWith("\\end{tikzpicture}"))
    throw new FigureError("TikZ 只能是完整的 tikzpicture 环境");
  return t;
}

// The source with `block` on its own lines inside the question environment,
// before its first problem or choices block, else at its end.
export function insertFigure(source: string, block: string): string {
  const q = findEnv(source, "question");
  if (!q) throw new FigureError("当前源码缺少可插入的 question 环境");
  const inner = source.slice(q.innerStart, q.innerEnd);
  const marks = ["\\begin{problem}", "\\begin{choices}"].map((m) => inner.indexOf(m)).filter((i) => i >= 0);
  let at = q.innerStart + (marks.length ? Math.min(...marks) : inner.length);
  // A mark indented on its own line: the block goes in front of that line.
  const lineStart = source.lastIndexOf("\n", at - 1) + 1;
  if (lineStart > q.innerStart && source.slice(lineStart, at).trim() === "") at = lineStart;
  const before = source.slice(0, at);
  const after = source.slice(at);
  const lead = before.endsWith("\n") ? "" : "\n";
  const tail = after.startsWith("\n") ? "" : "\n";
  return before + lead + block + tail + after;
}
