// A question another screen asked to show: found in the list, scrolled to;
// not found after the list changed twice, given up.
export interface PendingReveal {
  id: string;
  changes: number;
}

export function revealStep(
  pending: PendingReveal | null,
  ids: readonly string[] | null,
  listChanged: boolean,
): { index: number | null; pending: PendingReveal | null } {
  if (!pending || !ids) return { index: null, pending };
  const index = ids.indexOf(pending.id);
  if (index >= 0) return { index, pending: null };
  if (!listChanged) return { index: null, pending };
  return { index: null, pending: pending.changes + 1 >= 2 ? null : { ...pending, changes: pending.changes + 1 } };
}
