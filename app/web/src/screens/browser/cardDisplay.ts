// What a question card shows, and the card font.
import { setting } from "../../frame/settings";

export interface CardDisplay {
  showType: boolean;
  showDifficulty: boolean;
  showChoices: boolean;
  showAnswer: boolean;
  answerInline: boolean;
  showSolution: boolean;
  showChapter: boolean;
  showSource: boolean;
  showYear: boolean;
  showTags: boolean;
  showPoints: boolean;
  showAnalysis: boolean;
  stemLines: 0 | 1 | 2 | 3;
}

export const CARD_DEFAULTS: CardDisplay = {
  showType: true,
  showDifficulty: true,
  showChoices: true,
  showAnswer: true,
  answerInline: false,
  showSolution: true,
  showChapter: true,
  showSource: true,
  showYear: true,
  showTags: true,
  showPoints: false,
  showAnalysis: false,
  stemLines: 0,
};

export function readCardDisplay(v: unknown): CardDisplay | undefined {
  if (typeof v !== "object" || v === null || Array.isArray(v)) return undefined;
  const o = v as Record<string, unknown>;
  const out = { ...CARD_DEFAULTS };
  for (const k of Object.keys(CARD_DEFAULTS) as (keyof CardDisplay)[]) {
    if (k === "stemLines") continue;
    if (typeof o[k] === "boolean") (out as Record<string, unknown>)[k] = o[k];
  }
  if (typeof o.showSolution !== "boolean") out.showSolution = out.showAnswer;
  if (o.stemLines === 1 || o.stemLines === 2 || o.stemLines === 3) out.stemLines = o.stemLines;
  return out;
}

export const CARD_DISPLAY = setting<CardDisplay>("lr-card-display", CARD_DEFAULTS, readCardDisplay);

export function difficultyLabel(d: number): string {
  return d <= 40 ? "容易" : d <= 60 ? "中等" : "困难";
}

export interface CardFont {
  fontFamily: string;
  fontSize: number;
  lineHeight: number;
  letterSpacing: number;
}

export const FONT_FAMILIES: { label: string; css: string }[] = [
  { label: "宋体", css: '"SimSun", "Songti SC", "Noto Serif CJK SC", serif' },
  { label: "黑体", css: '"SimHei", "Heiti SC", "Noto Sans CJK SC", sans-serif' },
  { label: "楷体_GB2312", css: '"KaiTi_GB2312", "KaiTi", "Kaiti SC", serif' },
  { label: "仿宋_GB2312", css: '"FangSong_GB2312", "FangSong", "STFangsong", serif' },
  { label: "方正小标宋简体", css: '"FZXiaoBiaoSong-B05S", "SimSun", serif' },
];

export const DEFAULT_FONT: CardFont = { fontFamily: FONT_FAMILIES[0].css, fontSize: 12, lineHeight: 1.5, letterSpacing: 0 };

export const FONT_PRESETS: { name: string; font: CardFont }[] = [
  { name: "标准考试", font: DEFAULT_FONT },
  { name: "紧凑", font: { fontFamily: FONT_FAMILIES[3].css, fontSize: 10.5, lineHeight: 1.25, letterSpacing: 0 } },
  { name: "阅读", font: { fontFamily: FONT_FAMILIES[2].css, fontSize: 14, lineHeight: 1.75, letterSpacing: 0.5 } },
];

export const CARD_FONT = setting<CardFont>("lr-exam-font", DEFAULT_FONT, (v) => {
  if (typeof v !== "object" || v === null) return undefined;
  const o = v as Record<string, unknown>;
  const num = (x: unknown, d: number) => (typeof x === "number" && Number.isFinite(x) ? x : d);
  return {
    fontFamily: typeof o.fontFamily === "string" && o.fontFamily ? o.fontFamily : DEFAULT_FONT.fontFamily,
    fontSize: num(o.fontSize, DEFAULT_FONT.fontSize),
    lineHeight: num(o.lineHeight, DEFAULT_FONT.lineHeight),
    letterSpacing: num(o.letterSpacing, DEFAULT_FONT.letterSpacing),
  };
});

// The family entry a stored font list stands for; older lists naming 楷体 or
// 仿宋 without the GB2312 family count as the GB2312 entry.
export function familyOf(css: string): string | null {
  const exact = FONT_FAMILIES.find((f) => f.css === css);
  if (exact) return exact.label;
  if (/楷体|KaiTi/i.test(css)) return "楷体_GB2312";
  if (/仿宋|FangSong/i.test(css)) return "仿宋_GB2312";
  return null;
}

export function presetOf(font: CardFont): string | null {
  return (
    FONT_PRESETS.find(
      (p) =>
        familyOf(p.font.fontFamily) === familyOf(font.fontFamily) &&
        familyOf(font.fontFamily) !== null &&
        p.font.fontSize === font.fontSize &&
        p.font.lineHeight === font.lineHeight &&
        p.font.letterSpacing === font.letterSpacing,
    )?.name ?? null
  );
}

export function applyCardFont(root: HTMLElement, f: CardFont): void {
  root.style.setProperty("--lr-card-font", f.fontFamily);
  root.style.setProperty("--lr-card-font-size", `${f.fontSize}pt`);
  root.style.setProperty("--lr-card-line-height", String(f.lineHeight));
  root.style.setProperty("--lr-card-letter-spacing", `${f.letterSpacing}px`);
}
