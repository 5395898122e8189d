import { describe, expect, it } from "vitest";
import type { QuestionRecord } from "../question/record";
import { pixelRatio } from "../pdf/ratio";
import { DraftSaver } from "./autosave";
import { failureText } from "./Output";
import {
  autoGroups,
  defaultPlan,
  moveItem,
  NEW_TEMPLATE_FORM,
  newGroupTitle,
  numeral,
  withoutGroup,
  paginate,
  pdfOutdated,
  questionHeight,
  remainingSeconds,
  templateFormError,
  typedScore,
  withTotal,
  type ExamPlanWire,
  type TemplateForm,
} from "./plan";

const rec = (kind: QuestionRecord["kind"], choiceArity: QuestionRecord["choiceArity"] = null) =>
  ({ kind, choiceArity }) as QuestionRecord;

describe("automatic grouping", () => {
  it("puts the basket into buckets in their order with 5 points each", () => {
    const records = new Map<string, QuestionRecord>([
      ["m1", rec("material")],
      ["f1", rec("fill")],
      ["c1", rec("choice", "single")],
      ["c2", rec("choice", null)],
      ["f2", rec("fill")],
      ["c3", rec("choice", "single")],
    ]);
    const groups = autoGroups(["m1", "f1", "c1", "c2", "f2", "c3"], records);
    expect(groups.map((g) => [g.title, g.items.map((i) => i.qid)])).toEqual([
      ["一、单选题", ["c1", "c2", "c3"]],
      ["二、填空题", ["f1", "f2"]],
      ["三、解答题", ["m1"]],
    ]);
    const plan = withTotal({ ...defaultPlan("数学"), groups });
    expect(groups.map((g) => g.items.reduce((n, i) => n + i.score, 0))).toEqual([15, 10, 5]);
    expect(plan.totalScore).toBe(30);
  });

  it("orders all six buckets and sends unknown or unloaded questions to 其他", () => {
    const records = new Map<string, QuestionRecord>([
      ["u", rec("unknown")],
      ["s", rec("solve")],
      ["j", rec("judge")],
      ["m", rec("choice", "multi")],
      ["c", rec("choice", "single")],
    ]);
    const titles = autoGroups(["gone", "u", "s", "j", "m", "c"], records).map((g) => g.title);
    expect(titles).toEqual(["一、单选题", "二、多选题", "三、判断题", "四、解答题", "五、其他"]);
    expect(autoGroups(["gone", "u"], records)[0].items.map((i) => i.qid)).toEqual(["gone", "u"]);
  });

  it.each([
    [0, "一、新分组"],
    [9, "十、新分组"],
    [10, "第11、新分组"],
    [11, "第12、新分组"],
  ])("a group added after %i is titled %s", (n, title) => expect(newGroupTitle(n)).toBe(title));

  it.each([
    ["the first goes", ["一、单选题", "二、填空题", "三、解答题"], 0, ["一、填空题", "二、解答题"]],
    ["a middle one goes", ["一、单选题", "二、填空题", "三、解答题"], 1, ["一、单选题", "二、解答题"]],
    ["the last goes", ["一、单选题", "二、填空题"], 1, ["一、单选题"]],
    ["titles numbered otherwise stay", ["一、单选题", "第二部分", "三、解答题", "五、附加题"], 0, ["第二部分", "二、解答题", "五、附加题"]],
    ["past ten", ["一、甲", ...Array.from({ length: 10 }, (_, i) => `${numeral(i + 2)}、题${i + 2}`)], 0,
      ["一、题2", "二、题3", "三、题4", "四、题5", "五、题6", "六、题7", "七、题8", "八、题9", "九、题10", "十、题11"]],
  ])("removing a group: %s", (_, titles, index, left) => {
    const plan = { ...defaultPlan("数学"), groups: titles.map((title) => ({ title, items: [{ qid: "q", score: 2 }] })) };
    const next = withoutGroup(plan, index);
    expect(next.groups.map((g) => g.title)).toEqual(left);
    expect(next.totalScore).toBe(left.length * 2);
  });
});

describe("scores and moves", () => {
  it.each([
    ["7", 7],
    ["0", 0],
    ["999", 999],
    ["1000", null],
    ["-3", null],
    ["2.5", null],
    ["", null],
  ])("the typed score %j applies as %j", (text, n) => expect(typedScore(text)).toBe(n));

  const plan = (): ExamPlanWire =>
    withTotal({
      ...defaultPlan("数学"),
      groups: [
        { title: "一", items: [{ qid: "a", score: 1 }, { qid: "b", score: 2 }, { qid: "c", score: 3 }] },
        { title: "二", items: [{ qid: "d", score: 4 }] },
      ],
    });
  const order = (p: ExamPlanWire) => p.groups.map((g) => g.items.map((i) => i.qid).join(""));
  it.each([
    [{ group: 0, item: 0 }, { group: 0, item: 2 }, ["bac", "d"]],
    [{ group: 0, item: 2 }, { group: 0, item: 0 }, ["cab", "d"]],
    [{ group: 0, item: 1 }, { group: 1, item: 0 }, ["ac", "bd"]],
    [{ group: 1, item: 0 }, { group: 0 }, ["abcd", ""]],
    [{ group: 0, item: 1 }, { group: 0, item: 1 }, ["abc", "d"]],
  ])("moving %j before %j", (from, to, want) => {
    const moved = moveItem(plan(), from, to);
    expect(order(moved)).toEqual(want);
    expect(moved.totalScore).toBe(10);
  });
});

describe("page estimate", () => {
  it("adds the lines of the stem, capped, and the spacing after in millimetres", () => {
    expect(questionHeight(90, 10)).toBeCloseTo(72 + 54 + 37.795, 2);
    expect(questionHeight(0)).toBe(90);
    expect(questionHeight(10_000)).toBe(72 + 144);
  });

  it("opens a page only when a block does not fit and the page holds one", () => {
    const items = Array.from({ length: 11 }, (_, i) => ({ qid: `q${i}`, score: 1 }));
    const p = { ...defaultPlan("数学"), name: "x", groups: [{ title: "一", items }] };
    // header 118 + group 50 + 9 × 90 = 978 fits; the tenth question (90) does not.
    const pages = paginate(p, () => 0);
    expect(pages.map((b) => b.length)).toEqual([11, 2]);
    const compact = paginate({ ...p, layout: { paper: "a4", titlePreset: "minimal", sealline: false } }, () => 0);
    // 60 + 50 + 10 × 90 = 1010 ≤ 1011.
    expect(compact.map((b) => b.length)).toEqual([12, 1]);
    // 118 + 50 + 594 fits; a second block of 72 + 144 + 100 mm does not.
    const big = (qid: string) => ({ qid, score: 1, spacingAfterMm: 100 });
    const tall = paginate({ ...p, groups: [{ title: "一", items: [big("b1"), big("b2")] }] }, () => 10_000);
    expect(tall.map((b) => b.length)).toEqual([3, 1]);
    expect(tall[1][0]).toMatchObject({ kind: "question", qid: "b2" });
  });
});

describe("template form", () => {
  const form = (patch: Partial<TemplateForm>): TemplateForm => ({ ...NEW_TEMPLATE_FORM, id: "my_tpl-1", ...patch });
  it.each([
    [{ id: "" }, "id"],
    [{ id: "-lead" }, "id"],
    [{ id: "con" }, "id"],
    [{ id: "CON" }, "id"],
    [{ id: "lpt9" }, "id"],
    [{ id: "Upper" }, "id"],
    [{ id: "a".repeat(65) }, "id"],
    [{ id: "a".repeat(64) }, null],
    [{ id: "con1" }, null],
    [{ id: "_x9" }, null],
    [{ id: "taken" }, "exists"],
    [{ zihao: "" }, "zihao"],
    [{ zihao: "123456789" }, "zihao"],
    [{ zihao: "-4" }, null],
    [{ paper: "letter" }, "paper"],
    [{ scenario: "workbook" }, "scenario"],
    [{ scenario: "workbook", defaultVariant: "student", titlePreset: "compact" }, null],
    [{ name: "题".repeat(43) }, "name"],
    [{ name: "题".repeat(42) + "ab" }, null],
    [{ rawPreamble: "x".repeat(65537) }, "preamble"],
    // The first broken rule wins.
    [{ id: "con", zihao: "", paper: "x", name: "题".repeat(43) }, "id"],
    [{ zihao: "x", paper: "x" }, "zihao"],
    [{ paper: "x", scenario: "workbook" }, "paper"],
  ] as [Partial<TemplateForm>, string | null][])("%j breaks %j", (patch, rule) =>
    expect(templateFormError(form(patch), true, ["taken", "default"])).toBe(rule),
  );

  it("lets an edit keep its own id", () => expect(templateFormError(form({ id: "taken" }), false, ["taken"])).toBeNull());
});

describe("output", () => {
  const base = withTotal({ ...defaultPlan("数学"), name: "期中", groups: [{ title: "一", items: [{ qid: "a", score: 5 }] }] });
  const state = { hasResult: true, plan: base, exportedPlan: base, templateRevision: 1, exportedTemplateRevision: 1, texDirty: false };
  it.each([
    ["nothing changed", {}, false],
    ["no PDF yet", { hasResult: false, plan: { ...base, name: "改" } }, false],
    ["only the exam id", { plan: { examId: "e-1", ...base } }, false],
    ["a score", { plan: withTotal({ ...base, groups: [{ title: "一", items: [{ qid: "a", score: 6 }] }] }) }, true],
    ["the template revision", { templateRevision: 2 }, true],
    ["edited TeX", { texDirty: true }, true],
  ])("after %s the PDF is outdated: %j", (_what, patch, outdated) => expect(pdfOutdated({ ...state, ...patch })).toBe(outdated));

  it.each([
    [20_000, 7_000, 13],
    [20_000, 25_000, 0],
    [20_000, 19_001, 1],
    [20_000, 20_000, 0],
  ])("an estimate of %i ms after %i ms leaves %i s", (estimate, elapsed, left) => expect(remainingSeconds(estimate, elapsed)).toBe(left));

  it("adds the TeX hint to a missing-xelatex failure, under either spelling", () => {
    const e = { kind: "command", code: "E_CMD_NO_XELATEX", messageKey: "x", detail: "xelatex not found" };
    expect(failureText(e)).toBe("[E_CMD_NO_XELATEX] xelatex not found\n请先安装 TeX Live 或 MiKTeX，并确认 xelatex 与 exam-zh.cls 可用；安装后重启 Lorvix 再试。");
    expect(failureText("[E_INPUT] 请填写试卷名称")).toBe("[E_INPUT] 请填写试卷名称");
  });
});

describe("pixel ratio", () => {
  it.each([
    [2, 2000, 3000, Math.sqrt(16e6 / 6e6)],
    [3, 595, 842, 2],
    [1, 595, 842, 1],
    [1.5, 4000, 4000, 1],
  ])("at %f for a %i × %i page it is %f", (dpr, w, h, r) => expect(pixelRatio(dpr, w, h)).toBeCloseTo(r, 6));
});

describe("draft saves", () => {
  const named = (name: string, examId?: string): ExamPlanWire => ({ ...(examId ? { examId } : {}), ...defaultPlan("数学"), name });

  it("run one at a time, reuse the first id and skip a plan already saved", async () => {
    const saved: ExamPlanWire[] = [];
    let running = 0;
    let most = 0;
    const ids: string[] = [];
    const saver = new DraftSaver(
      async (p) => {
        most = Math.max(most, ++running);
        await new Promise((r) => setTimeout(r, 5));
        running--;
        saved.push(p);
        return p.examId ?? "e-new";
      },
      { status: () => {}, saved: (id) => ids.push(id) },
    );
    saver.replace(defaultPlan("数学"));
    void saver.request(named("a"));
    await saver.request(named("b"));
    await saver.request(named("b", "e-new"));
    expect(most).toBe(1);
    expect(saved.map((p) => [p.name, p.examId])).toEqual([
      ["a", undefined],
      ["b", "e-new"],
    ]);
    expect(ids).toEqual(["e-new"]);
  });

  it("drop what belonged to a replaced plan, and never save an empty one", async () => {
    const saved: string[] = [];
    let release!: () => void;
    const saver = new DraftSaver(
      async (p) => {
        if (p.name === "slow") await new Promise<void>((r) => (release = r));
        saved.push(p.name);
        return "e-1";
      },
      { status: () => {}, saved: () => saved.push("id") },
    );
    saver.replace(defaultPlan("数学"));
    const slow = saver.request(named("slow"));
    const queued = saver.request(named("queued"));
    await new Promise((r) => setTimeout(r, 0));
    saver.replace(named("opened", "e-2"));
    release();
    await slow;
    await queued;
    await saver.request(named(""));
    await saver.request(named("opened", "e-2"));
    expect(saved).toEqual(["slow"]);
  });
});
