// What the list keeps when the library's data change under the same search.

// The index writes a saved question's rows anew, at its end: in the orders
// that follow the rows (the index's own and the random one) the questions
// listed before keep their places, and only the others go where the index
// put them, after them.
export function keepPlaces(before: readonly string[], after: readonly string[]): string[] {
  const now = new Set(after);
  const had = new Set(before);
  return [...before.filter((id) => now.has(id)), ...after.filter((id) => !had.has(id))];
}

export const followsRows = (sort: string, selKind: string) => selKind === "random" || sort === "";
