// Milliseconds since `running` last turned true, counted once a second; 0
// while it is false. Long work shows it so that a wait is seen to go on.
import { useEffect, useState } from "react";

export function useElapsedMs(running: boolean): number {
  const [elapsed, setElapsed] = useState(0);
  useEffect(() => {
    if (!running) return;
    const started = Date.now();
    setElapsed(0);
    const timer = setInterval(() => setElapsed(Date.now() - started), 1000);
    return () => clearInterval(timer);
  }, [running]);
  return running ? elapsed : 0;
}
