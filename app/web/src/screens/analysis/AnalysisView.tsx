// The teaching-analysis view in place of the question list: five tabs over
// the empirical statistics of the active subject.
import { useEffect, useMemo, useState, type ReactNode } from "react";
import { errorMessage } from "../../frame/errors";
import { useLibrary } from "../../frame/library";
import { useWorkspace } from "../../frame/store";
import { formatNumber } from "../../texts/format";
import { useT } from "../../texts/react";
import { chapterTree, type ChapterNode } from "../browser/filters";
import { useBrowser } from "../browser/state";
import {
  chapterChoices,
  dateLabels,
  histogramBars,
  layoutMatrix,
  layoutTrend,
  lowConfidenceTotal,
  matrixGaps,
  MATRIX,
  percent,
  TREND,
  trendY,
  LOW_CONFIDENCE_ATTEMPTS,
  type Distribution,
  type KpStat,
  type PlacedQualityPoint,
  type PlacedTrendPoint,
  type QualityPoint,
  type TrendPoint,
} from "./charts";
import { KnowledgeGraph } from "./KnowledgeGraph";
import { stats } from "./source";
import "./analysis.css";
import { Tooltip, useTooltip } from "../../frame/Tooltip";

const TABS = ["accuracy", "knowledgePoints", "trend", "quality", "graph"] as const;
type Tab = (typeof TABS)[number];

type Load<T> = { state: "loading" } | { state: "error"; message: string } | { state: "ready"; value: T };

// The latest request's answer; earlier ones are dropped.
function useLoad<T>(load: () => Promise<T>, deps: readonly unknown[]): Load<T> {
  const [result, setResult] = useState<Load<T>>({ state: "loading" });
  useEffect(() => {
    let live = true;
    setResult({ state: "loading" });
    load()
      .then((value) => live && setResult({ state: "ready", value }))
      .catch((e) => live && setResult({ state: "error", message: errorMessage(e) }));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
  return result;
}

export function AnalysisView() {
  const t = useT();
  const { view } = useWorkspace();
  const library = useLibrary();
  const { trash } = useBrowser();
  const subject = view.subject;
  const [tab, setTab] = useState<Tab>("accuracy");
  const [chapter, setChapter] = useState<string | null>(null);
  const [accuracyChapter, setAccuracyChapter] = useState<string | null>(null);
  const [tree, setTree] = useState<ChapterNode[]>([]);
  const trashKey = trash.join("\n");
  useEffect(() => {
    let live = true;
    setChapter(null);
    setAccuracyChapter(null);
    stats
      .chapters(subject, trash)
      .then((c) => live && setTree(chapterTree(c)))
      .catch(() => live && setTree([]));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [subject, trashKey, library.path, library.reloadCounter, library.dataRevision]);

  return (
    <section className="lr-analysis" aria-labelledby="lr-analysis-title">
      <h2 id="lr-analysis-title">{t("analysis.title")}</h2>
      <p className="lr-muted lr-analysis-subject">{t("analysis.subject", { subject })}</p>
      <div role="tablist" className="lr-tabs">
        {TABS.map((k) => (
          <button key={k} type="button" role="tab" aria-selected={tab === k} onClick={() => setTab(k)}>
            {t("analysis.tabs." + k)}
          </button>
        ))}
      </div>
      {(tab === "knowledgePoints" || tab === "trend") && (
        <ChapterSelect tree={tree} value={chapter} onChange={setChapter} />
      )}
      <div role="tabpanel" className="lr-analysis-panel">
        {tab === "accuracy" && (
          <AccuracyTab subject={subject} tree={tree} chapter={accuracyChapter} onChapter={setAccuracyChapter} />
        )}
        {tab === "knowledgePoints" && <KnowledgePointsTab subject={subject} chapter={chapter} />}
        {tab === "trend" && <TrendTab subject={subject} chapter={chapter} />}
        {tab === "quality" && <QualityTab />}
        {tab === "graph" && <KnowledgeGraph tree={tree} />}
      </div>
    </section>
  );
}

function ChapterSelect({
  tree,
  value,
  onChange,
}: {
  tree: readonly ChapterNode[];
  value: string | null;
  onChange: (v: string | null) => void;
}) {
  const t = useT();
  const choices = useMemo(() => chapterChoices(tree), [tree]);
  return (
    <label className="lr-analysis-chapter">
      <span>{t("analysis.chapterFilter")}</span>
      <select value={value ?? ""} onChange={(e) => onChange(e.target.value || null)}>
        <option value="">{t("analysis.allChapters")}</option>
        {choices.map((c) => (
          <option key={c.path} value={c.path}>
            {c.label.replace(/ /g, "\u00a0")}
          </option>
        ))}
      </select>
    </label>
  );
}

function Loading() {
  const t = useT();
  return <p className="lr-muted">{t("analysis.loading")}</p>;
}

function Failure({ message }: { message: string }) {
  return (
    <p role="alert" className="lr-analysis-error">
      {message}
    </p>
  );
}

function Empty({ title, hint }: { title: string; hint?: string }) {
  return (
    <div className="lr-analysis-empty">
      <p>{title}</p>
      {hint && <p className="lr-muted">{hint}</p>}
    </div>
  );
}

function Figure({ label, value, note, warn }: { label: string; value: ReactNode; note?: string; warn?: boolean }) {
  return (
    <div className="lr-analysis-figure">
      <span className="lr-muted">{label}</span>
      <strong className={warn ? "lr-warn" : undefined}>{value}</strong>
      {note && <span className="lr-muted lr-small">{note}</span>}
    </div>
  );
}

const BAR_AREA = 200;

function AccuracyTab({
  subject,
  tree,
  chapter,
  onChapter,
}: {
  subject: string;
  tree: readonly ChapterNode[];
  chapter: string | null;
  onChapter: (c: string | null) => void;
}) {
  const t = useT();
  const data = useLoad<Distribution>(() => stats.accuracy(subject, chapter), [subject, chapter]);
  return (
    <div>
      <div className="lr-analysis-head">
        <h3>{t("accuracy.title")}</h3>
        <span className="lr-muted">{t("accuracy.subtitle")}</span>
        <ChapterSelect tree={tree} value={chapter} onChange={onChapter} />
      </div>
      {data.state === "loading" ? (
        <Loading />
      ) : data.state === "error" ? (
        <Failure message={data.message} />
      ) : data.value.withStats === 0 ? (
        <Empty title={t("accuracy.emptyTitle")} hint={t("accuracy.emptyHint")} />
      ) : (
        <Histogram distribution={data.value} />
      )}
    </div>
  );
}

function Histogram({ distribution }: { distribution: Distribution }) {
  const t = useT();
  const bars = histogramBars(distribution.buckets, BAR_AREA);
  return (
    <>
      <div className="lr-analysis-figures">
        <Figure label={t("accuracy.total")} value={formatNumber(distribution.total)} />
        <Figure label={t("accuracy.withStats")} value={formatNumber(distribution.withStats)} />
        <Figure
          label={t("accuracy.lowConfidence")}
          value={formatNumber(lowConfidenceTotal(distribution.buckets))}
          note={t("accuracy.lowConfidenceNote")}
          warn
        />
      </div>
      <div className="lr-histogram" role="list" aria-label={t("accuracy.title")}>
        {bars.map((b, i) => (
          <Tooltip
            key={i}
            text={t("accuracy.tooltip", { range: b.range, count: b.count }) + (b.low > 0 ? " " + t("accuracy.tooltipLow", { count: b.low }) : "")}
          >
            <div role="listitem" className="lr-histogram-column">
              <span className="lr-histogram-count">{b.count}</span>
              <div className="lr-histogram-bar" style={{ height: b.height }} data-count={b.count}>
                {b.lowHeight > 0 && <div className="lr-histogram-low" style={{ height: b.lowHeight }} />}
              </div>
              <span className="lr-histogram-bound">{b.lowerBound}%</span>
            </div>
          </Tooltip>
        ))}
      </div>
      <div className="lr-analysis-legend">
        <span>
          <i className="lr-swatch lr-swatch-normal" /> {t("accuracy.legendStats")}
        </span>
        <span>
          <i className="lr-swatch lr-swatch-low" /> {t("accuracy.legendLow")}
          {t("accuracy.legendLowNote")}
        </span>
      </div>
    </>
  );
}

function KnowledgePointsTab({ subject, chapter }: { subject: string; chapter: string | null }) {
  const t = useT();
  const data = useLoad<KpStat[]>(() => stats.knowledgePoints(subject, chapter), [subject, chapter]);
  if (data.state === "loading") return <Loading />;
  if (data.state === "error") return <Failure message={data.message} />;
  if (data.value.length === 0) return <Empty title={t("kpAggregation.emptyTitle")} hint={t("kpAggregation.emptyHint")} />;
  return (
    <table className="lr-analysis-table">
      <thead>
        <tr>
          <th>{t("kpAggregation.point")}</th>
          <th>{t("kpAggregation.count")}</th>
          <th>{t("kpAggregation.avgAccuracy")}</th>
          <th>{t("kpAggregation.lowConfidence")}</th>
          <th>{t("kpAggregation.lastAssessed")}</th>
        </tr>
      </thead>
      <tbody>
        {data.value.map((row) => (
          <tr key={row.point}>
            <td>{row.point}</td>
            <td>{row.count}</td>
            <td>
              {row.avgPValue === null ? "—" : percent(row.avgPValue) + "%"}
              {row.lowConfidence > 0 && (
                <Tooltip text={t("kpAggregation.lowTooltip", { count: row.lowConfidence })}>
                  <span className="lr-warn lr-lowmark">
                    {" "}
                    ⚠
                  </span>
                </Tooltip>
              )}
            </td>
            <td className={row.lowConfidence > 0 ? "lr-warn" : undefined}>{row.lowConfidence}</td>
            <td>{row.lastAssessed || "—"}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function TrendTab({ subject, chapter }: { subject: string; chapter: string | null }) {
  const t = useT();
  const data = useLoad<TrendPoint[]>(() => stats.trend(subject, chapter), [subject, chapter]);
  if (data.state === "loading") return <Loading />;
  if (data.state === "error") return <Failure message={data.message} />;
  if (data.value.length === 0) return <Empty title={t("trend.emptyTitle")} hint={t("trend.emptyHint")} />;
  return <TrendChart points={data.value} />;
}

// A point of the trend with its figures as a tip.
function TrendDot({ p, text }: { p: PlacedTrendPoint; text: string }) {
  const { anchor, tip } = useTooltip(text);
  return (
    <>
      <circle
        {...anchor}
        cx={p.x}
        cy={p.y}
        r={p.hollow ? 4 : 5}
        className={p.hollow ? "lr-point-hollow" : "lr-point"}
        strokeWidth={p.hollow ? 1.5 : undefined}
        data-date={p.date}
      />
      {tip}
    </>
  );
}

function TrendChart({ points }: { points: readonly TrendPoint[] }) {
  const t = useT();
  const placed = layoutTrend(points);
  const labelled = new Set(dateLabels(placed));
  const last = points[points.length - 1];
  const label = t("trend.ariaLabel", {
    from: points[0].date,
    to: last.date,
    count: points.length,
    latest: percent(last.avgPValue),
  });
  return (
    <>
      {/* The first date's label runs out to the left of the axis. */}
      <svg className="lr-trend lr-chart" overflow="visible" width={TREND.width} height={TREND.height} viewBox={`0 0 ${TREND.width} ${TREND.height}`} role="img" aria-label={label}>
        {[0, 0.25, 0.5, 0.75, 1].map((p) => (
          <g key={p}>
            <line x1={TREND.left} x2={TREND.right} y1={trendY(p)} y2={trendY(p)} className="lr-grid" />
            <text x={TREND.left - 8} y={trendY(p) + 4} textAnchor="end" className="lr-axis-label">
              {percent(p)}%
            </text>
          </g>
        ))}
        <text transform={`translate(14 ${TREND.top + TREND.plot / 2}) rotate(-90)`} textAnchor="middle" className="lr-axis-title">
          {t("trend.yAxis")}
        </text>
        <polyline className="lr-trend-line" points={placed.map((p) => `${p.x},${p.y}`).join(" ")} />
        {placed.map((p, i) => (
          <g key={i}>
            <TrendDot p={p} text={[p.date, percent(p.avgPValue) + "%", "N=" + p.count, ...(p.hollow ? [t("trend.low")] : [])].join(" · ")} />
            {labelled.has(i) && (
              <text
                x={p.x}
                y={TREND.dateLabelY}
                transform={`rotate(-30 ${p.x} ${TREND.dateLabelY})`}
                textAnchor="end"
                className="lr-axis-label lr-trend-date"
              >
                {p.date}
              </text>
            )}
          </g>
        ))}
      </svg>
      <div className="lr-analysis-legend">
        <span>
          <i className="lr-swatch lr-swatch-normal" /> {t("trend.normal")}
        </span>
        <span>
          <i className="lr-swatch lr-swatch-hollow" /> {t("trend.low")}
        </span>
      </div>
    </>
  );
}

function QualityTab() {
  const t = useT();
  const library = useLibrary();
  // Read afresh each time the tab is shown; a failure reads as no data.
  const data = useLoad<QualityPoint[]>(() => stats.quality().catch(() => []), [library.path]);
  if (data.state === "loading") return <Loading />;
  const listed = data.state === "ready" ? data.value : [];
  const placed = layoutMatrix(listed);
  const gaps = matrixGaps(listed);
  if (placed.length > 0) return <QualityChart points={placed} gaps={gaps} />;
  if (gaps.noDiscrimination === 0 && gaps.noPValue === 0) return <Empty title={t("qualityMatrix.empty")} />;
  // Questions with one figure and not the other: say which one they lack.
  const hint = gaps.noPValue === 0 ? "hintDiscrimination" : gaps.noDiscrimination === 0 ? "hintPValue" : "hintBoth";
  return (
    <div className="lr-analysis-empty">
      {gaps.noDiscrimination > 0 && <p>{t("qualityMatrix.noDiscrimination", { n: formatNumber(gaps.noDiscrimination) })}</p>}
      {gaps.noPValue > 0 && <p>{t("qualityMatrix.noPValue", { n: formatNumber(gaps.noPValue) })}</p>}
      <p className="lr-muted">{t("qualityMatrix." + hint)}</p>
    </div>
  );
}

const QUADRANTS = [
  { key: "good", x: 0.5, y: 1 },
  { key: "hardValid", x: 0, y: 1 },
  { key: "weak", x: 0.5, y: 0 },
  { key: "revise", x: 0, y: 0 },
] as const;

function QualityChart({ points, gaps }: { points: readonly PlacedQualityPoint[]; gaps: ReturnType<typeof matrixGaps> }) {
  const t = useT();
  const { openQuestion } = useWorkspace();
  const [hover, setHover] = useState<PlacedQualityPoint | null>(null);
  const low = points.filter((p) => p.hollow).length;
  const halfW = MATRIX.plotWidth / 2;
  const halfH = MATRIX.plotHeight / 2;
  return (
    <div className="lr-matrix-wrap">
      <div className="lr-matrix-plot">
      <svg className="lr-matrix lr-chart" width={MATRIX.width} height={MATRIX.height} viewBox={`0 0 ${MATRIX.width} ${MATRIX.height}`} role="img" aria-label={t("analysis.tabs.quality")}>
        {QUADRANTS.map((q) => {
          const x = MATRIX.left + q.x * MATRIX.plotWidth;
          const y = MATRIX.top + (1 - q.y) * halfH;
          return (
            <g key={q.key}>
              <rect x={x} y={y} width={halfW} height={halfH} className={"lr-quadrant lr-quadrant-" + q.key} />
              <text x={x + halfW / 2} y={y + 20} textAnchor="middle" className="lr-quadrant-label">
                {t("analysis.quadrants." + q.key)}
              </text>
            </g>
          );
        })}
        <line x1={MATRIX.left + halfW} x2={MATRIX.left + halfW} y1={MATRIX.top} y2={MATRIX.top + MATRIX.plotHeight} className="lr-split" />
        <line x1={MATRIX.left} x2={MATRIX.left + MATRIX.plotWidth} y1={MATRIX.top + halfH} y2={MATRIX.top + halfH} className="lr-split" />
        {[0, 0.25, 0.5, 0.75, 1].map((p) => (
          <text key={p} x={MATRIX.left + p * MATRIX.plotWidth} y={MATRIX.top + MATRIX.plotHeight + 18} textAnchor="middle" className="lr-axis-label">
            {p.toFixed(2)}
          </text>
        ))}
        <text x={MATRIX.left + halfW} y={MATRIX.height - 16} textAnchor="middle" className="lr-axis-title">
          {t("analysis.matrixX")}
        </text>
        {[-1, -0.5, 0, 0.5, 1].map((d) => (
          <text key={d} x={MATRIX.left - 8} y={MATRIX.top + ((1 - d) / 2) * MATRIX.plotHeight + 4} textAnchor="end" className="lr-axis-label">
            {d.toFixed(1)}
          </text>
        ))}
        <text transform={`translate(16 ${MATRIX.top + halfH}) rotate(-90)`} textAnchor="middle" className="lr-axis-title">
          {t("analysis.matrixY")}
        </text>
        {points.map((p) => (
          <circle
            key={p.id}
            cx={p.x}
            cy={p.y}
            r={5}
            className={p.hollow ? "lr-point-hollow" : "lr-point"}
            strokeWidth={p.hollow ? 1.5 : undefined}
            data-id={p.id}
            tabIndex={0}
            onMouseEnter={() => setHover(p)}
            onMouseLeave={() => setHover((h) => (h === p ? null : h))}
            onClick={() => openQuestion(p.id)}
          />
        ))}
      </svg>
      {hover && (
        <div className="lr-matrix-hover" role="tooltip" style={{ left: `${(hover.x / MATRIX.width) * 100}%`, top: `${(hover.y / MATRIX.height) * 100}%` }}>
          <strong>{hover.id}</strong>
          <div>
            {"N=" + (hover.attempts ?? "?") + " d=" + (hover.discrimination ?? 0).toFixed(2)}
          </div>
        </div>
      )}
      </div>
      <div className="lr-analysis-legend lr-matrix-legend">
        <span>
          <i className="lr-swatch lr-swatch-normal" /> {t("qualityMatrix.normal")}
        </span>
        <span>
          <i className="lr-swatch lr-swatch-hollow" /> {t("qualityMatrix.low")}
          {"（N < " + LOW_CONFIDENCE_ATTEMPTS + "）"}
        </span>
        <span className="lr-matrix-total">
          {t("analysis.total", { count: formatNumber(points.length) })}
          {low > 0 && " · " + formatNumber(low) + " " + t("qualityMatrix.low")}
        </span>
      </div>
      {(gaps.noDiscrimination > 0 || gaps.noPValue > 0) && (
        <p className="lr-muted lr-matrix-missing">
          {[
            ...(gaps.noDiscrimination > 0 ? [t("qualityMatrix.notDrawnNoDiscrimination", { n: formatNumber(gaps.noDiscrimination) })] : []),
            ...(gaps.noPValue > 0 ? [t("qualityMatrix.notDrawnNoPValue", { n: formatNumber(gaps.noPValue) })] : []),
          ].join(t("qualityMatrix.separator"))}
        </p>
      )}
    </div>
  );
}
