import { describe, expect, it } from "vitest";
import { sameProvider, type OcrProvider } from "./model";

describe("the active provider", () => {
  const mineru: OcrProvider = { kind: "mineru_saas" };
  const local: OcrProvider = { kind: "custom", name: "本地 MinerU" };
  it.each<[string, OcrProvider | null, OcrProvider | null, boolean]>([
    ["same built-in kind", mineru, { kind: "mineru_saas" }, true],
    ["other kinds", mineru, { kind: "mathpix" }, false],
    ["custom with the same name", local, { kind: "custom", name: "本地 MinerU" }, true],
    ["custom names are compared exactly", local, { kind: "custom", name: " 本地 MinerU" }, false],
    ["nothing active", null, mineru, false],
  ])("%s", (_, a, b, same) => {
    expect(sameProvider(a, b)).toBe(same);
  });
});
