// The settings tab of the question cards: what they show and their font.
import { useSetting } from "../../frame/settings";
import { useT } from "../../texts/react";
import { QuestionDisplay } from "../question/Display";
import { parseQuestion } from "../question/record";
import { CARD_DISPLAY, CARD_FONT, FONT_FAMILIES, FONT_PRESETS, presetOf, type CardDisplay } from "./cardDisplay";

const TOGGLES: (keyof CardDisplay)[] = [
  "showType",
  "showDifficulty",
  "showChoices",
  "showAnswer",
  "answerInline",
  "showSolution",
  "showChapter",
  "showSource",
  "showYear",
  "showTags",
  "showPoints",
  "showAnalysis",
];

const SAMPLE = parseQuestion(
  "%%LORVIX-META v=0.1\n%% id: preview\n%% type: 单选题\n%% chapter: 函数\n%% source: 示例\n%% year: 2024\n%% tags: [示例]\n%%END-META\n" +
    "\\begin{question}\n函数 $f(x)=x^2$ 的最小值是\\paren\n\\begin{choices}\n\\item* $0$\n\\item $1$\n\\item $-1$\n\\item 不存在\n\\end{choices}\n\\end{question}\n",
);

export function CardSettings() {
  const t = useT("library");
  const [display, setDisplay] = useSetting(CARD_DISPLAY);
  const [font, setFont] = useSetting(CARD_FONT);
  const preset = presetOf(font);
  const known = FONT_FAMILIES.some((f) => f.css === font.fontFamily);
  return (
    <section className="lr-card-settings">
      <p className="lr-muted">{t("cardSettings.subtitle")}</p>
      <h4>{t("cardSettings.content")}</h4>
      <div className="lr-filter-grid">
        {TOGGLES.map((k) => (
          <label key={k} className="lr-check">
            <input type="checkbox" checked={display[k] as boolean} onChange={(e) => setDisplay({ ...display, [k]: e.target.checked })} />
            {t("cardSettings." + k)}
          </label>
        ))}
      </div>
      <label className="lr-filter-field">
        <span>{t("cardSettings.stemLines")}</span>
        <select value={display.stemLines} onChange={(e) => setDisplay({ ...display, stemLines: Number(e.target.value) as CardDisplay["stemLines"] })}>
          <option value={0}>{t("cardSettings.allLines")}</option>
          {[1, 2, 3].map((n) => (
            <option key={n} value={n}>
              {n}
            </option>
          ))}
        </select>
      </label>
      <h4>{t("cardSettings.presets")}</h4>
      <div className="lr-field-row">
        {FONT_PRESETS.map((p) => (
          <button key={p.name} type="button" className="lr-button" aria-pressed={preset === p.name} onClick={() => setFont(p.font)}>
            {p.name}
          </button>
        ))}
      </div>
      <h4>{t("cardSettings.custom")}</h4>
      <div className="lr-filter-grid">
        <label className="lr-filter-field">
          <span>{t("cardSettings.family")}</span>
          <select value={font.fontFamily} onChange={(e) => setFont({ ...font, fontFamily: e.target.value })}>
            {!known && <option value={font.fontFamily}>{t("cardSettings.legacyFont")}</option>}
            {FONT_FAMILIES.map((f) => (
              <option key={f.label} value={f.css}>
                {f.label}
              </option>
            ))}
          </select>
        </label>
        <label className="lr-filter-field">
          <span>{t("cardSettings.size")}</span>
          <input type="number" min={8} max={18} step={0.5} value={font.fontSize} onChange={(e) => setFont({ ...font, fontSize: Math.min(18, Math.max(8, Number(e.target.value))) })} />
        </label>
        <label className="lr-filter-field">
          <span>{t("cardSettings.lineHeight")}</span>
          <input type="number" min={1} max={2.5} step={0.25} value={font.lineHeight} onChange={(e) => setFont({ ...font, lineHeight: Math.min(2.5, Math.max(1, Number(e.target.value))) })} />
        </label>
        <label className="lr-filter-field">
          <span>{t("cardSettings.spacing")}</span>
          <input
            type="number"
            min={0}
            max={2}
            step={0.1}
            value={font.letterSpacing}
            onChange={(e) => setFont({ ...font, letterSpacing: Math.round(Math.min(2, Math.max(0, Number(e.target.value))) * 10) / 10 })}
          />
        </label>
      </div>
      <h4>{t("cardSettings.preview")}</h4>
      <div className="lr-card" data-view="waterfall">
        <div className="lr-card-body" data-lines={display.stemLines || undefined}>
          <QuestionDisplay record={SAMPLE} options={{ compact: true, showAnswer: display.showAnswer, showChoices: display.showChoices, answerInline: display.answerInline, showSolution: display.showSolution }} />
        </div>
      </div>
    </section>
  );
}
