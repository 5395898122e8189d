// One change at a time: `run` starts a job only while none is running, and
// `busy` holds for as long as one is, so a screen can lock its controls.
import { useCallback, useRef, useState } from "react";

export type Run = (job: () => Promise<void>) => Promise<void>;

export function useBusyRun(): { busy: boolean; run: Run } {
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const run = useCallback<Run>(async (job) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    try {
      await job();
    } finally {
      running.current = false;
      setBusy(false);
    }
  }, []);
  return { busy, run };
}
