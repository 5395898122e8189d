// One question drawn: stem, options or sub-questions, answers, solution and
// analyses, with formulas typeset, pictures resolved and rich blocks rendered.
import "katex/dist/katex.min.css";
import { memo, useEffect, useState } from "react";
import { isDesktop } from "../../frame/bridge";
import { fileSrc } from "../../frame/bridge";
import { errorCode } from "../../frame/errors";
import { readRaw } from "../../frame/settings";
import { useTheme } from "../../frame/theme";
import { useT } from "../../texts/react";
import { fragmentPieces, type Piece } from "./fragment";
import { inlineAnswers, fillAnswerLine, sourceAnswers } from "./answers";
import { MediaFailure, mediaServerUrl, noteBroken, resolveMedia } from "./media";
import { galleryOf, mediaKind, type QuestionRecord, type SubQuestion } from "./record";
import { hintFor, renderRichBlock } from "./rich";
import { Tooltip } from "../../frame/Tooltip";

export interface DisplayOptions {
  showAnswer?: boolean;
  showChoices?: boolean;
  showSolution?: boolean;
  answerInline?: boolean;
  showAnalysis?: boolean;
  compact?: boolean;
  query?: string;
  library?: string | null;
  // A folder that holds the pictures themselves (a staged candidate's, whose
  // files are not in the library yet); they are shown from there.
  mediaDir?: string | null;
}

interface Ctx {
  id: string;
  library: string | null;
  query: string;
  mediaDir?: string | null;
}

// A picture's file in the media folder; none for a name that leaves it.
export function mediaFile(dir: string, name: string): string | null {
  const parts = name.split("/");
  if (name.startsWith("/") || parts.some((p) => p === ".." || p === "")) return null;
  return dir.replace(/\/+$/, "") + "/" + name;
}

function Chip({ name, code }: { name: string; code: string }) {
  const t = useT("library");
  return (
    <span className="lr-q-chip" data-code={code}>
      {t("question.unloaded", { name })}
    </span>
  );
}

function Picture({ path, ctx }: { path: string; ctx: Ctx }) {
  const name = path.replace(/^\.\//, "");
  const staged = ctx.mediaDir && isDesktop ? mediaFile(ctx.mediaDir, name) : null;
  return staged && !name.toLowerCase().endsWith(".pdf") ? <StagedPicture file={staged} name={name} /> : <LibraryPicture name={name} ctx={ctx} />;
}

function StagedPicture({ file, name }: { file: string; name: string }) {
  const [failed, setFailed] = useState(false);
  if (failed) return <Chip name={name} code="E-MEDIA-UNKNOWN" />;
  return <img className="lr-q-img" src={fileSrc(file)} alt={name} onError={() => setFailed(true)} />;
}

function LibraryPicture({ name, ctx }: { name: string; ctx: Ctx }) {
  const [state, setState] = useState<{ url?: string; code?: string }>({});
  const pdf = name.toLowerCase().endsWith(".pdf");
  useEffect(() => {
    if (pdf || !ctx.library || !ctx.id) return;
    let live = true;
    resolveMedia(ctx.library, ctx.id, name).then(
      (url) => live && setState({ url }),
      (e) => live && setState({ code: e instanceof MediaFailure ? e.code : "E-MEDIA-UNKNOWN" }),
    );
    return () => {
      live = false;
    };
  }, [ctx.library, ctx.id, name, pdf]);
  if (pdf || state.code || !ctx.library || !ctx.id) return <Chip name={name} code={state.code ?? "E-MEDIA-UNKNOWN"} />;
  if (!state.url) return <span className="lr-q-img-placeholder" />;
  return (
    <img
      className="lr-q-img"
      src={state.url}
      alt={name}
      onError={() => {
        noteBroken(ctx.library!, ctx.id, name);
        setState({ code: "E-MEDIA-UNKNOWN" });
      }}
    />
  );
}

function Player({ name, ctx, kind }: { name: string; ctx: Ctx; kind: "audio" | "video" }) {
  const [url, setUrl] = useState<string | null>(null);
  const [code, setCode] = useState<string | null>(null);
  useEffect(() => {
    if (!ctx.library || !ctx.id || !isDesktop) return setCode("E-MEDIA-UNKNOWN");
    let live = true;
    mediaServerUrl(ctx.library, ctx.id, name).then(
      (u) => live && setUrl(u),
      (e) => live && setCode(errorCode(e) ?? "E-MEDIA-UNKNOWN"),
    );
    return () => {
      live = false;
    };
  }, [ctx.library, ctx.id, name]);
  if (code) return <Chip name={name} code={code} />;
  if (!url) return <span className="lr-q-img-placeholder" />;
  return kind === "audio" ? <audio controls src={url} /> : <video controls src={url} className="lr-q-video" />;
}

function Rich({ tex, ctx }: { tex: string; ctx: Ctx }) {
  const t = useT("library");
  const { theme } = useTheme();
  const cacheDir = isDesktop ? readRaw("lr-tex-cache") : null;
  const [state, setState] = useState<{ png?: string; error?: unknown; done: boolean }>({ done: false });
  useEffect(() => {
    if (!cacheDir) return;
    let live = true;
    renderRichBlock(tex, unjson(cacheDir), readRaw("lr-tex-template") ? unjson(readRaw("lr-tex-template")!) : null).then(
      (png) => live && setState({ png, done: true }),
      (error) => live && setState({ error, done: true }),
    );
    return () => {
      live = false;
    };
  }, [tex, cacheDir]);
  const fallback = <pre className="lr-q-rich-text">{tex}</pre>;
  if (!cacheDir) return fallback;
  if (!state.done) return <span className="lr-muted">{t("question.rendering")}</span>;
  if (state.png) {
    let src: string;
    try {
      src = fileSrc(state.png);
    } catch {
      src = "file://" + state.png;
    }
    return <img className="lr-q-rich" src={src} alt="" style={theme === "dark" ? { filter: "invert(1)" } : undefined} />;
  }
  const code = errorCode(state.error);
  if (code === "E-CMD-MOBILE-UNSUPPORTED" || code === "E-CMD-RENDER-SANDBOX-UNAVAILABLE")
    return (
      <div>
        {fallback}
        <Tooltip text={t(code === "E-CMD-MOBILE-UNSUPPORTED" ? "question.mobile" : "question.sandbox")}>
          <button type="button" className="lr-icon-button" aria-label={t(code === "E-CMD-MOBILE-UNSUPPORTED" ? "question.mobile" : "question.sandbox")}>
            ⓘ
          </button>
        </Tooltip>
      </div>
    );
  if (code === "E-CMD-RENDER-FAILED") {
    const diags = diagnosticsOf(state.error);
    return (
      <div>
        <div className="lr-q-rich-failed">
          <b>{t("question.richFailed")}</b>
          <ul>
            {diags.map((d, i) => (
              <li key={i}>
                {d.line > 0 ? t("question.line", { line: d.line }) : t("question.fileLevel")} <code>{d.message}</code>
                {hintFor(d.message) && <div className="lr-muted">{hintFor(d.message)}</div>}
              </li>
            ))}
          </ul>
        </div>
        {fallback}
      </div>
    );
  }
  void ctx;
  return fallback;
}

function unjson(text: string): string {
  try {
    const v = JSON.parse(text);
    return typeof v === "string" ? v : text;
  } catch {
    return text;
  }
}

function diagnosticsOf(e: unknown): { line: number; message: string }[] {
  const list = (e as { context?: { diagnostics?: unknown } })?.context?.diagnostics;
  if (!Array.isArray(list)) return [];
  return list.map((d) => ({ line: Number(d?.line) || 0, message: String(d?.message ?? "") }));
}

function Pieces({ pieces, ctx, block }: { pieces: Piece[]; ctx: Ctx; block?: boolean }) {
  const Tag = block ? "div" : "span";
  return (
    <Tag className="lr-q-markup">
      {pieces.map((p, i) =>
        p.kind === "html" ? (
          <span key={i} dangerouslySetInnerHTML={{ __html: p.html }} />
        ) : p.kind === "image" ? (
          <Picture key={i} path={p.path} ctx={ctx} />
        ) : (
          <Rich key={i} tex={p.tex} ctx={ctx} />
        ),
      )}
    </Tag>
  );
}

interface MarkupProps {
  text: string;
  ctx: Ctx;
  block?: boolean;
}

// Drawing formulas is the costly part of a screen: a markup is drawn again
// only when its text or its context changed, not whenever its parent renders.
export const Markup = memo(
  function Markup({ text, ctx, block }: MarkupProps) {
    return <Pieces pieces={fragmentPieces(text, ctx.query)} ctx={ctx} block={block} />;
  },
  (a: MarkupProps, b: MarkupProps) =>
    a.text === b.text &&
    a.block === b.block &&
    a.ctx.id === b.ctx.id &&
    a.ctx.library === b.ctx.library &&
    a.ctx.query === b.ctx.query &&
    a.ctx.mediaDir === b.ctx.mediaDir,
);

const LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// `stem`: the text drawn above the options; `after`: the text the source has after them.
function Body({ q, r, o, ctx, stem, after }: { q: SubQuestion; r: QuestionRecord; o: DisplayOptions; ctx: Ctx; stem: string; after: string }) {
  const t = useT("library");
  return (
    <>
      <Markup text={stem} ctx={ctx} block />
      {o.showChoices !== false && q.choices.length > 0 && (
        <ol className="lr-q-choices">
          {q.choices.map((c, i) => (
            <li key={i} data-correct={(o.showAnswer && c.correct) || undefined}>
              <span className="lr-q-letter">{LETTERS[i]}.</span> <Markup text={c.text} ctx={ctx} />
            </li>
          ))}
        </ol>
      )}
      {after && <Markup text={after} ctx={ctx} block />}
      {o.showAnswer && q.kind === "fill" && q.blanks.length > 0 && (
        <div className="lr-q-answer">
          {t("question.answer")}
          <Markup text={fillAnswerLine(q.blanks, r.answerAlt)} ctx={ctx} />
        </div>
      )}
      {o.showAnswer && q.kind === "judge" && q.judge !== null && (
        <div className="lr-q-answer">
          {t("question.answer")}
          {q.judge ? "对 ✓" : "错 ✗"}
        </div>
      )}
      {o.showAnswer && o.showSolution !== false && q.solution && (
        <div className="lr-q-solution">
          <h4>{t("question.solution")}</h4>
          <Markup text={q.solution} ctx={ctx} block />
        </div>
      )}
    </>
  );
}

function AnalysisBlock({ a, ctx }: { a: QuestionRecord["analysis"][number]; ctx: Ctx }) {
  const t = useT("library");
  return (
    <div className="lr-q-analysis">
      <h4>
        {t("question.analysis")}
        {a.label ? `（${a.label}）` : ""}
      </h4>
      {a.type === "text" ? <Markup text={a.content} ctx={ctx} block /> : <Player name={a.content} kind={a.type} ctx={ctx} />}
    </div>
  );
}

export const QuestionDisplay = memo(function QuestionDisplay({ record: r, options: o }: { record: QuestionRecord; options: DisplayOptions }) {
  const t = useT("library");
  const ctx: Ctx = { id: r.id, library: o.library ?? null, query: o.query ?? "", mediaDir: o.mediaDir ?? null };
  const lead = r.lead ?? r.stem;
  const inline = o.showAnswer && o.answerInline && r.problems.length === 0 ? inlineAnswers({ ...r, stem: lead }) : null;
  const shown = inline ? { ...r, blanks: r.kind === "fill" ? [] : r.blanks } : r;
  const sources = o.showAnswer ? sourceAnswers(r) : [];
  return (
    <div className={o.compact ? "lr-q lr-q-compact" : "lr-q"}>
      <Body q={inline && r.kind === "fill" ? { ...shown, kind: "unknown" } : shown} r={r} o={o} ctx={ctx} stem={inline ?? lead} after={r.afterChoices ?? ""} />
      {r.problems.map((p, i) => (
        <div key={i} className="lr-q-problem">
          <span className="lr-q-number">（{i + 1}）</span>
          <Body q={p} r={r} o={o} ctx={ctx} stem={p.lead ?? p.stem} after={p.afterChoices ?? ""} />
        </div>
      ))}
      {sources.length > 0 && (
        <div className="lr-q-sources">
          <h4>{t("question.sources")}</h4>
          <ul>
            {sources.map((s, i) => (
              <li key={i}>
                {s.name}：{s.answers}
              </li>
            ))}
          </ul>
        </div>
      )}
      {o.showAnalysis && r.analysis.map((a, i) => <AnalysisBlock key={i} a={a} ctx={ctx} />)}
      {r.media
        .filter((m) => mediaKind(m) !== "image")
        .map((m) => (
          <Player key={m} name={m} kind={mediaKind(m) as "audio" | "video"} ctx={ctx} />
        ))}
    </div>
  );
});

// The media of a record, one picture or player each.
export function MediaGallery({ record, library }: { record: QuestionRecord; library: string | null }) {
  const ctx: Ctx = { id: record.id, library, query: "" };
  return (
    <div className="lr-q-gallery">
      {galleryOf(record).map((m) =>
        mediaKind(m) === "image" ? <Picture key={m} path={m} ctx={ctx} /> : <Player key={m} name={m} kind={mediaKind(m) as "audio" | "video"} ctx={ctx} />,
      )}
    </div>
  );
}
