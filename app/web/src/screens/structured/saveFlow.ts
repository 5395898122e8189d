// Storing a new question: staged as a candidate and approved at once. The
// staged ids live in `staged` across attempts, so that a failed attempt's
// item is reused or cleared by the next one.
import type { ArgsOf, CommandName, ReplyOf } from "../../frame/commandMap";

export type Call = <K extends CommandName>(command: K, args: ArgsOf<K>) => Promise<ReplyOf<K>>;

export class OnlyOneQuestion extends Error {}

export async function stageAndApprove(call: Call, libPath: string, text: string, staged: string[]): Promise<string> {
  if (staged.length > 1) {
    for (const itemId of staged.splice(0)) await call("import_discard", { libPath, itemId });
  }
  if (staged.length === 0) {
    const list = await call("import_stage_text", {
      libPath,
      fileName: "new-question.tex",
      content: text,
      intent: "manual_save",
    });
    staged.push(...list.map((c) => c.item_id));
  } else {
    await call("import_update_pending", { libPath, itemId: staged[0], tex: text });
  }
  if (staged.length !== 1) throw new OnlyOneQuestion();
  const { qid } = await call("import_approve", { libPath, itemId: staged[0], reassignId: false, markReview: false });
  staged.splice(0);
  return qid;
}
