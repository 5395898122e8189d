// The handout plan as the backend stores it, the blocks a basket starts
// with, and the edits of the block list.
import type { RenderedHandout } from "../../frame/wire";
import type { AnswerDisplay, HandoutBlock, HandoutPlanWire } from "../../frame/wire";
export type { AnswerDisplay, HandoutBlock, HandoutPlanWire };
export type { RenderedHandout };

export type BlockKind = HandoutBlock["kind"];

export const FIRST_HEADING = "学习目标与例题";
export const SUMMARY_PLACEHOLDER = "请在此填写知识摘要。";

export function initialPlan(subject: string, basket: readonly string[]): HandoutPlanWire {
  const blocks: HandoutBlock[] = [
    { kind: "cover" },
    { kind: "heading", text: FIRST_HEADING, level: 1 },
    { kind: "knowledgeSummary", text: SUMMARY_PLACEHOLDER },
  ];
  if (basket.length > 0) blocks.push({ kind: "example", qid: basket[0], variationQids: basket.slice(1, 2) });
  if (basket.length > 2) blocks.push({ kind: "practice", qids: basket.slice(2) });
  return {
    documentKind: "handout",
    title: subject + "讲义",
    subject,
    answerDisplay: "appendix",
    showSource: false,
    showDifficulty: false,
    blocks,
  };
}

// Ids written one per line (or separated by commas).
export function splitIds(text: string): string[] {
  return text
    .split(/[\n,，]/)
    .map((s) => s.trim())
    .filter((s) => s !== "");
}

export const joinIds = (ids: readonly string[]) => ids.join("\n");

export const hasCover = (blocks: readonly HandoutBlock[]) => blocks.some((b) => b.kind === "cover");

export function newBlock(kind: BlockKind): HandoutBlock {
  switch (kind) {
    case "cover":
      return { kind };
    case "heading":
      return { kind, text: "", level: 1 };
    case "knowledgeSummary":
      return { kind, text: "" };
    case "example":
      return { kind, qid: "", variationQids: [] };
    case "practice":
      return { kind, qids: [] };
    case "pageBreak":
      return { kind };
  }
}

// A cover always goes first (and there is only ever one); the rest at the end.
export function addBlock(blocks: readonly HandoutBlock[], kind: BlockKind): HandoutBlock[] {
  if (kind === "cover") return hasCover(blocks) ? [...blocks] : [newBlock("cover"), ...blocks];
  return [...blocks, newBlock(kind)];
}

export function removeBlock(blocks: readonly HandoutBlock[], index: number): HandoutBlock[] {
  return blocks.filter((_, i) => i !== index);
}

export function replaceBlock(blocks: readonly HandoutBlock[], index: number, block: HandoutBlock): HandoutBlock[] {
  return blocks.map((b, i) => (i === index ? block : b));
}

// The plan as sent: an empty subtitle is left out and an example's id trimmed.
export function wirePlan(plan: HandoutPlanWire): HandoutPlanWire {
  const blocks = plan.blocks.map((b): HandoutBlock => {
    if (b.kind === "cover") return b.subtitle && b.subtitle.trim() !== "" ? { kind: "cover", subtitle: b.subtitle } : { kind: "cover" };
    if (b.kind === "example") return { ...b, qid: b.qid.trim() };
    return b;
  });
  const out: HandoutPlanWire = { ...plan, blocks };
  if (!out.documentId) delete out.documentId;
  return out;
}

export const BLOCK_LABEL_KEYS: Record<BlockKind, string> = {
  cover: "handout.blocks.cover",
  heading: "handout.blocks.heading",
  knowledgeSummary: "handout.blocks.knowledgeSummary",
  example: "handout.blocks.example",
  practice: "handout.blocks.practice",
  pageBreak: "handout.blocks.pageBreak",
};

// One line of the structure preview.
export type PreviewLine =
  | { kind: "text"; text: string; bold?: boolean; indent?: boolean }
  | { kind: "rule" };

export function previewLine(b: HandoutBlock, t: (key: string) => string): PreviewLine {
  switch (b.kind) {
    case "cover":
      return { kind: "text", text: t("handout.blocks.cover") + (b.subtitle ? " · " + b.subtitle : "") };
    case "heading":
      return { kind: "text", text: b.text || t("handout.blocks.heading"), bold: b.level === 1, indent: b.level === 2 };
    case "knowledgeSummary":
      return { kind: "text", text: b.text || t("handout.blocks.knowledgeSummary") };
    case "example":
      return {
        kind: "text",
        text:
          t("handout.blocks.example") +
          "：" +
          (b.qid.trim() || t("handout.qid")) +
          (b.variationQids.length ? "（" + b.variationQids.length + "）" : ""),
      };
    case "practice":
      return { kind: "text", text: t("handout.blocks.practice") + "：" + b.qids.length };
    case "pageBreak":
      return { kind: "rule" };
  }
}
