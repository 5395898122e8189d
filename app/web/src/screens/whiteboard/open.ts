// Which question the whiteboard shows; cards and the basket choose it and
// set the workspace's whiteboard flag.
import { useSyncExternalStore } from "react";
import type { QuestionRecord } from "../question/record";

let current: QuestionRecord | null = null;
const listeners = new Set<() => void>();

function set(r: QuestionRecord | null) {
  current = r;
  for (const l of listeners) l();
}

export const chooseWhiteboardQuestion = (r: QuestionRecord | null) => set(r);

export function useWhiteboardQuestion(): QuestionRecord | null {
  return useSyncExternalStore(
    (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    () => current,
  );
}
