// The META form's fields and its reading of a text's block; writing goes
// through metaWriter.
import { readMeta, splitList, unquote } from "../question/record";
import { FIELD_KEYS, LIST_KEYS, SCALAR_KEYS, headerVersion, type ListKey, type MetaForm, type ScalarKey } from "./metaWriter";

export type FieldKind = "scalar" | "readonly" | "suggest" | "value" | "list" | "positional";

export interface Field {
  key: ScalarKey | ListKey | "answer";
  kind: FieldKind;
}

// Form order; point_ids is written back but not shown. Labels and the
// examples shown in empty fields come from the texts (editor.metaForm).
export const FIELDS: readonly Field[] = [
  { key: "id", kind: "readonly" },
  { key: "type", kind: "suggest" },
  { key: "subject", kind: "scalar" },
  { key: "chapter", kind: "scalar" },
  { key: "answer", kind: "value" },
  { key: "difficulty", kind: "scalar" },
  { key: "tags", kind: "list" },
  { key: "points", kind: "list" },
  { key: "answer_alt", kind: "positional" },
  { key: "answer_sources_name", kind: "positional" },
  { key: "answer_sources_answer", kind: "positional" },
  { key: "source", kind: "scalar" },
  { key: "year", kind: "scalar" },
  { key: "score", kind: "scalar" },
  { key: "status", kind: "scalar" },
  { key: "p_value", kind: "scalar" },
  { key: "discrimination", kind: "scalar" },
  { key: "attempts", kind: "scalar" },
];

export const TYPE_SUGGESTIONS: readonly (readonly [string, readonly string[]])[] = [
  ["P1 选择型", ["单选题", "多选题", "选择题"]],
  ["P2 判断型", ["判断题"]],
  ["P3 填空型", ["填空题"]],
  [
    "P4 解答型",
    ["解答题", "简答题", "证明题", "计算题", "论述题", "应用题", "分析题", "名词解释", "翻译题", "改错题", "实验题", "操作题", "作图题", "填图题", "作文题", "写作题", "排序题"],
  ],
  ["P5 复合型", ["材料题", "阅读理解", "完形填空", "听力题", "选择计算题"]],
  ["P6 连线型", ["连线题"]],
];

export function formFromText(text: string): MetaForm {
  const meta = readMeta(text);
  const form: MetaForm = { version: headerVersion(text), scalars: {}, lists: {}, extras: {} };
  for (const key of SCALAR_KEYS) {
    const v = meta.get(key);
    if (v !== undefined) form.scalars[key] = unquote(v);
  }
  const answer = meta.get("answer");
  if (answer !== undefined) form.answer = answer;
  for (const key of LIST_KEYS) {
    const v = meta.get(key);
    if (v !== undefined) form.lists[key] = splitList(v);
  }
  for (const [key, v] of meta) if (!FIELD_KEYS.has(key)) form.extras[key] = unquote(v);
  return form;
}
