// Two-way merge of a conflict copy with its canonical text: a shortest line
// edit script from theirs to mine, grouped into hunks the teacher picks from.

export type Edit = { op: "equal" | "delete" | "insert"; line: string };

// Lines keep their own break, so "\r\n" and "\n" lines differ and nothing is lost.
export function splitLines(text: string): string[] {
  return text.match(/[^\n]*\n|[^\n]+$/g) ?? [];
}

// Myers's greedy forward search, then a walk back through the saved frontiers.
export function diffLines(from: readonly string[], to: readonly string[]): Edit[] {
  const n = from.length;
  const m = to.length;
  const max = n + m;
  const offset = max + 1;
  const v = new Int32Array(2 * max + 3);
  const trace: Int32Array[] = [];
  let found = false;
  for (let d = 0; d <= max && !found; d++) {
    trace.push(v.slice());
    for (let k = -d; k <= d; k += 2) {
      let x = k === -d || (k !== d && v[offset + k - 1] < v[offset + k + 1]) ? v[offset + k + 1] : v[offset + k - 1] + 1;
      let y = x - k;
      while (x < n && y < m && from[x] === to[y]) {
        x++;
        y++;
      }
      v[offset + k] = x;
      if (x >= n && y >= m) {
        found = true;
        break;
      }
    }
  }
  const edits: Edit[] = [];
  let x = n;
  let y = m;
  for (let d = trace.length - 1; d >= 0; d--) {
    const frontier = trace[d];
    const k = x - y;
    const down = k === -d || (k !== d && frontier[offset + k - 1] < frontier[offset + k + 1]);
    const prevK = down ? k + 1 : k - 1;
    const prevX = d === 0 ? 0 : frontier[offset + prevK];
    const prevY = d === 0 ? 0 : prevX - prevK;
    while (x > prevX && y > prevY) {
      y--;
      edits.push({ op: "equal", line: from[--x] });
    }
    if (d > 0) {
      if (down) edits.push({ op: "insert", line: to[--y] });
      else edits.push({ op: "delete", line: from[--x] });
    }
  }
  return edits.reverse();
}

export type Hunk =
  | { kind: "context"; text: string }
  | { kind: "change"; mine: string[]; theirs: string[]; pick: "mine" | "theirs" };

function runLines(lines: string[]): string[] {
  const text = lines.join("");
  if (text === "") return [];
  return (text.endsWith("\n") ? text.slice(0, -1) : text).split("\n");
}

export function mergeHunks(mine: string, theirs: string): Hunk[] {
  const hunks: Hunk[] = [];
  const edits = diffLines(splitLines(theirs), splitLines(mine));
  for (let i = 0; i < edits.length; ) {
    if (edits[i].op === "equal") {
      let text = "";
      for (; i < edits.length && edits[i].op === "equal"; i++) text += edits[i].line;
      hunks.push({ kind: "context", text });
      continue;
    }
    const added: string[] = [];
    const removed: string[] = [];
    for (; i < edits.length && edits[i].op !== "equal"; i++) (edits[i].op === "insert" ? added : removed).push(edits[i].line);
    hunks.push({ kind: "change", mine: runLines(added), theirs: runLines(removed), pick: "mine" });
  }
  return hunks;
}

// "All mine" and "all theirs" of the dialog's header.
export function pickAll(hunks: readonly Hunk[], pick: "mine" | "theirs"): Hunk[] {
  return hunks.map((h) => (h.kind === "change" ? { ...h, pick } : h));
}

export function changeCount(hunks: readonly Hunk[]): number {
  return hunks.filter((h) => h.kind === "change").length;
}

export function mergedText(hunks: readonly Hunk[]): string {
  let text = "";
  for (const h of hunks) {
    if (h.kind === "context") text += h.text;
    else {
      const side = h.pick === "mine" ? h.mine : h.theirs;
      if (side.length > 0) text += side.join("\n") + "\n";
    }
  }
  // One final line break goes, CR included, so a CRLF text keeps no stray CR.
  return text.replace(/\r?\n$/, "");
}

// One side of a change hunk as the dialog shows it.
export function sideSummary(lines: readonly string[], emptyText: string): string {
  return lines.length === 0 ? emptyText : lines.map((l) => l.replace(/\r$/, "")).join(" / ");
}
