// Pointer drags of folders and question cards onto folder rows: a drag
// starts after 8 px and shows a floating label; the row under the pointer
// (data-lr-drop "folder:<id>" or "root") is the target. `draw` fills the
// label instead of its plain text (a question's stem with its formulas)
// and gives back what clears it.
import { dragLabel, dragStarted, type Dragged, type DropTarget } from "./folderTree";

export const DROP_ATTR = "data-lr-drop";

export function dropTargetAt(x: number, y: number): DropTarget | null {
  const el = document.elementFromPoint(x, y)?.closest(`[${DROP_ATTR}]`);
  const spec = el?.getAttribute(DROP_ATTR);
  if (!spec) return null;
  if (spec === "root") return { kind: "root" };
  return spec.startsWith("folder:") ? { kind: "folder", id: spec.slice("folder:".length) } : null;
}

export function startDrag(
  e: React.PointerEvent,
  dragged: Dragged,
  onDrop: (target: DropTarget) => void,
  draw?: (label: HTMLElement) => () => void,
): void {
  if (e.button !== 0) return;
  e.stopPropagation();
  const x0 = e.clientX;
  const y0 = e.clientY;
  let label: HTMLDivElement | null = null;
  let clear = () => {};
  const drop = () => {
    clear();
    label?.remove();
  };
  const move = (ev: PointerEvent) => {
    if (!label && !dragStarted(ev.clientX - x0, ev.clientY - y0)) return;
    if (!label) {
      label = document.createElement("div");
      label.className = "lr-drag-label";
      if (draw) clear = draw(label);
      else label.textContent = dragLabel(dragged);
      document.body.appendChild(label);
      document.body.classList.add("lr-dragging");
    }
    label.style.left = `${ev.clientX + 12}px`;
    label.style.top = `${ev.clientY + 8}px`;
  };
  const end = (ev: PointerEvent) => {
    window.removeEventListener("pointermove", move);
    window.removeEventListener("pointerup", end);
    window.removeEventListener("pointercancel", cancel);
    if (!label) return;
    drop();
    document.body.classList.remove("lr-dragging");
    // A drag is not a click on whatever lies under the pointer.
    const swallow = (c: MouseEvent) => c.stopPropagation();
    window.addEventListener("click", swallow, { capture: true, once: true });
    setTimeout(() => window.removeEventListener("click", swallow, { capture: true }), 0);
    const target = dropTargetAt(ev.clientX, ev.clientY);
    if (target) onDrop(target);
  };
  const cancel = () => {
    window.removeEventListener("pointermove", move);
    window.removeEventListener("pointerup", end);
    window.removeEventListener("pointercancel", cancel);
    drop();
    document.body.classList.remove("lr-dragging");
  };
  window.addEventListener("pointermove", move);
  window.addEventListener("pointerup", end);
  window.addEventListener("pointercancel", cancel);
}
