// The Escape chain: an unhandled Escape goes to the most recently registered
// handler; "base" handlers sit at the bottom of the chain.
interface Entry {
  handler: () => void;
}

const top: Entry[] = [];
const base: Entry[] = [];

export function registerEscape(handler: () => void, isBase = false): () => void {
  const entry = { handler };
  (isBase ? base : top).push(entry);
  return () => {
    const list = isBase ? base : top;
    const i = list.indexOf(entry);
    if (i >= 0) list.splice(i, 1);
  };
}

export function handleEscape(e: KeyboardEvent): void {
  if (e.key !== "Escape" || e.defaultPrevented || e.isComposing || e.repeat) return;
  const entry = top[top.length - 1] ?? base[base.length - 1];
  if (!entry) return;
  e.preventDefault();
  entry.handler();
}

if (typeof window !== "undefined") window.addEventListener("keydown", handleEscape);
