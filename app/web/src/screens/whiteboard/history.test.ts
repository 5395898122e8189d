import { describe, expect, it } from "vitest";
import { EMPTY, add, elementId, redo, undo, zoomAt, type Element } from "./history";

const stroke = (n: number): Element => ({
  id: elementId(),
  kind: "stroke",
  points: [
    { x: n, y: 0 },
    { x: n, y: 10 },
  ],
  colour: "#1f2937",
  width: 2,
});

describe("whiteboard history", () => {
  it("undoes the last of three strokes, redoes it, and a new stroke ends the redo list", () => {
    const [a, b, c, d] = [stroke(1), stroke(2), stroke(3), stroke(4)];
    let h = add(add(add(EMPTY, a), b), c);
    h = undo(h);
    expect(h.present).toEqual([a, b]);
    h = redo(h);
    expect(h.present).toEqual([a, b, c]);
    h = undo(undo(h));
    expect(h.present).toEqual([a]);
    h = add(h, d);
    expect(h.present).toEqual([a, d]);
    expect(redo(h)).toBe(h);
    expect(undo(undo(undo(h))).present).toEqual([]);
  });

  it.each<[string, Element]>([
    ["a stroke of one point", { id: "s", kind: "stroke", points: [{ x: 1, y: 1 }], colour: "#000", width: 2 }],
    ["a rectangle of no size", { id: "r", kind: "rect", from: { x: 3, y: 3 }, to: { x: 3, y: 3 }, colour: "#000", width: 2 }],
    ["an empty text", { id: "t", kind: "text", at: { x: 0, y: 0 }, text: "  ", colour: "#000", size: 16 }],
  ])("drops %s without touching the history", (_, e) => {
    const h = add(EMPTY, stroke(1));
    expect(add(h, e)).toBe(h);
  });

  it("gives every element its own id", () => {
    expect(elementId(1000)).not.toBe(elementId(1000));
    expect(elementId(36 ** 3)).toMatch(/^1000-\d+$/);
  });

  it("zooms around the pointer within its bounds", () => {
    const v = zoomAt({ x: 0, y: 0, scale: 1 }, 2, { x: 100, y: 50 });
    expect(v).toEqual({ x: -100, y: -50, scale: 2 });
    expect(zoomAt(v, 100, { x: 0, y: 0 }).scale).toBe(8);
    expect(zoomAt(v, 0.001, { x: 0, y: 0 }).scale).toBe(0.25);
  });
});
