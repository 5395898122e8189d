// The full-screen review run: a queue of item ids walked in order, with what
// became of each. Pure transitions; the screen holds the state.
export type Outcome = "approved" | "discarded" | "skipped" | "resplit";

export interface ReviewRun {
  queue: readonly string[];
  processed: Readonly<Record<string, Outcome>>;
  currentId: string | null;
}

export function startRun(ids: readonly string[], current?: string): ReviewRun {
  return { queue: ids, processed: {}, currentId: current && ids.includes(current) ? current : (ids[0] ?? null) };
}

const FINAL = new Set<Outcome>(["approved", "discarded", "resplit"]);

// `removed` are item ids (without the "pending:" prefix) that the action also
// took out of the inbox: they share its outcome unless they are settled already.
export function afterAction(run: ReviewRun, outcome: Outcome, removed: readonly string[] = []): ReviewRun {
  const at = run.currentId;
  if (at === null || run.processed[at]) return run;
  const processed: Record<string, Outcome> = { ...run.processed, [at]: outcome };
  for (const item of removed) {
    const id = "pending:" + item;
    if (run.queue.includes(id) && !FINAL.has(processed[id] as Outcome)) processed[id] = outcome;
  }
  const i = run.queue.indexOf(at);
  const open = (id: string) => !processed[id];
  const next = run.queue.slice(i + 1).find(open) ?? run.queue.find(open) ?? null;
  return { ...run, processed, currentId: next };
}

// The nearest unprocessed item before or after the current one; none: stay.
export function step(run: ReviewRun, direction: -1 | 1): ReviewRun {
  if (run.currentId === null) return run;
  const i = run.queue.indexOf(run.currentId);
  const before = run.queue.slice(0, i).reverse();
  const after = run.queue.slice(i + 1);
  const next = (direction < 0 ? before : after).find((id) => !run.processed[id]);
  return next ? { ...run, currentId: next } : run;
}

export function counts(run: ReviewRun): Record<Outcome, number> {
  const out: Record<Outcome, number> = { approved: 0, discarded: 0, skipped: 0, resplit: 0 };
  for (const o of Object.values(run.processed)) out[o]++;
  return out;
}

// The skipped items still in the inbox, for the run over them.
export const skippedStill = (run: ReviewRun, inbox: readonly string[]) =>
  run.queue.filter((id) => run.processed[id] === "skipped" && inbox.includes(id));
