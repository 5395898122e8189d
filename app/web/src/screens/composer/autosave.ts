// Draft saves, one at a time: each request waits for the one before it, and
// a request made for a plan that has since been replaced (another draft was
// opened) is dropped, before it runs and when its answer comes.
import { planKey, withoutExamId, worthSaving, type ExamPlanWire } from "./plan";

export type SaveStatus = "idle" | "saving" | "saved" | "failed";

export interface SaverEvents {
  status(s: SaveStatus, error?: unknown): void;
  // The plan got its id from its first save.
  saved(examId: string): void;
}

// The plan with its id as the first member, where the backend writes it.
export function withExamId(plan: ExamPlanWire, examId: string): ExamPlanWire {
  return { examId, ...withoutExamId(plan) };
}

export class DraftSaver {
  private chain: Promise<void> = Promise.resolve();
  private generation = 0;
  private lastSaved = "";
  private knownId: string | undefined;

  constructor(
    private readonly save: (plan: ExamPlanWire) => Promise<string>,
    private readonly events: SaverEvents,
  ) {}

  // A plan that replaces the current one (opened draft, archive copy, start):
  // it counts as saved, and saves still pending are dropped.
  replace(plan: ExamPlanWire): void {
    this.generation++;
    this.knownId = plan.examId;
    this.lastSaved = planKey(plan);
  }

  dispose(): void {
    this.generation++;
  }

  request(plan: ExamPlanWire): Promise<void> {
    const mine = this.generation;
    this.chain = this.chain.then(() => this.run(plan, mine));
    return this.chain;
  }

  private async run(requested: ExamPlanWire, mine: number): Promise<void> {
    if (mine !== this.generation) return;
    // An earlier save of this plan may have given it its id meanwhile.
    const plan = !requested.examId && this.knownId ? withExamId(requested, this.knownId) : requested;
    if (planKey(plan) === this.lastSaved || !worthSaving(plan)) return;
    this.events.status("saving");
    try {
      const id = await this.save(plan);
      if (mine !== this.generation) return;
      this.knownId = id;
      this.lastSaved = planKey(withExamId(plan, id));
      if (!plan.examId) this.events.saved(id);
      this.events.status("saved");
    } catch (e) {
      if (mine !== this.generation) return;
      this.events.status("failed", e);
    }
  }
}
