// Batches this page has run: one that just failed before the teacher's eyes
// is no "unfinished import of last time". A reload starts a new session.
const seen = new Set<string>();

export function noteSessionBatch(batchId: string | undefined): void {
  if (batchId) seen.add(batchId);
}

export function ranThisSession(batchId: string): boolean {
  return seen.has(batchId);
}
