// A question card of the browser's views, and its context menu.
import { Fragment, memo, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { isDesktop } from "../../frame/bridge";
import { callCommand } from "../../frame/commands";
import { useDismiss } from "../../frame/useDismiss";
import { toast } from "../../frame/toasts";
import type { ListView } from "../../frame/settings";
import { useT } from "../../texts/react";
import { useAiEntries } from "../ai/ActionRunner";
import { drop } from "../folders/actions";
import { startDrag } from "../folders/dnd";
import { openFolderPicker } from "../folders/FolderPicker";
import { Markup, QuestionDisplay } from "../question/Display";
import { cutStem, plainStemText } from "../inbox/model";
import { useWorkspace } from "../../frame/store";
import { chooseWhiteboardQuestion } from "../whiteboard/open";
import type { QuestionRecord } from "../question/record";
import { difficultyLabel, type CardDisplay } from "./cardDisplay";
import { blobToBase64, elementToPng } from "./snapshot";

const TAGS_SHOWN: Record<ListView, number> = { list: 3, card: 2, waterfall: 4, compact: 0 };

// The drag label of a question: its stem's start, formulas drawn as on the card.
const DRAG_STEM_CHARS = 30;
function drawDragStem(id: string, stem: string, picture: string) {
  return (label: HTMLElement) => {
    const root = createRoot(label);
    const text = cutStem(plainStemText(stem, picture), DRAG_STEM_CHARS);
    flushSync(() => root.render(<Markup text={text} ctx={{ id, library: null, query: "", mediaDir: null }} />));
    return () => root.unmount();
  };
}

export function accessibleName(stem: string): string {
  return stem.length > 120 ? stem.slice(0, 120) + "…" : stem;
}

export interface CardActions {
  select: (id: string) => void;
  toggleBasket: (id: string) => void;
  setTrashed: (id: string, on: boolean) => void;
  edit: (id: string) => void;
}

interface Props {
  id: string;
  record: QuestionRecord | undefined;
  view: ListView;
  selected: boolean;
  inBasket: boolean;
  trashed: boolean;
  display: CardDisplay;
  query: string;
  library: string | null;
  actions: CardActions;
}

function copy(text: string, ok: string, fail: string) {
  navigator.clipboard.writeText(text).then(
    () => toast.success(ok),
    () => toast.error(fail),
  );
}

// One picture at a time.
let picturing = false;

async function pictureAction(id: string, kind: "copy" | "download", t: (k: string) => string) {
  if (picturing) return toast.info(t("card.pictureBusy"));
  picturing = true;
  try {
    const el = document.querySelector<HTMLElement>(`.lr-card[data-qid="${CSS.escape(id)}"]`);
    if (!el) throw new Error("no card");
    const png = await elementToPng(el);
    if (kind === "copy") {
      await navigator.clipboard.write([new ClipboardItem({ "image/png": png })]);
      toast.success(t("card.copiedPicture"));
    } else {
      const saved = await callCommand("save_question_card_png", {
        pngBase64: await blobToBase64(png),
        suggestedName: `question-${id}.png`,
      });
      if (saved !== null) toast.success(t("card.savedPng"));
    }
  } catch {
    toast.error(t(kind === "copy" ? "card.copyPictureFailed" : "card.savePngFailed"));
  } finally {
    picturing = false;
  }
}

function CardMenu({ at, props, close }: { at: { x: number; y: number }; props: Props; close: () => void }) {
  const t = useT("library");
  const ref = useRef<HTMLDivElement>(null);
  useDismiss(true, ref, close);
  const { id, record, inBasket, trashed, actions } = props;
  const ai = useAiEntries(record);
  const [aiOpen, setAiOpen] = useState(false);
  const { setOverlay } = useWorkspace();
  const item = (label: string, run: () => void) => (
    <button
      type="button"
      role="menuitem"
      className="lr-menu-item"
      onClick={() => {
        close();
        run();
      }}
    >
      {label}
    </button>
  );
  return (
    <div ref={ref} role="menu" className="lr-popover lr-contextmenu" style={{ left: at.x, top: at.y }} onContextMenu={(e) => e.preventDefault()}>
      {item(inBasket ? t("card.basketRemove") : t("card.basketAdd"), () => actions.toggleBasket(id))}
      {item(t("card.edit"), () => actions.edit(id))}
      {record &&
        item(t("card.whiteboard"), () => {
          chooseWhiteboardQuestion(record);
          setOverlay("whiteboard", true);
        })}
      {props.library && item(t("editor:folders.menuItem"), () => openFolderPicker(id))}
      {item(t("card.copyId"), () => copy(id, t("card.copiedId"), t("card.copyFailed")))}
      {record && item(t("card.copySource"), () => copy(record.raw, t("card.copiedSource"), t("card.copyFailed")))}
      {item(t("card.copyPicture"), () => void pictureAction(id, "copy", t))}
      {isDesktop && item(t("card.downloadPng"), () => void pictureAction(id, "download", t))}
      {ai && (
        <>
          <button
            type="button"
            role="menuitem"
            className="lr-menu-item"
            aria-haspopup="menu"
            aria-expanded={aiOpen}
            onClick={() => setAiOpen((o) => !o)}
          >
            {t("aiMenu.title")} ▸
          </button>
          {aiOpen && (
            <div role="menu" aria-label={t("aiMenu.title")} className="lr-submenu">
              {ai.map((entry) => (
                <Fragment key={entry.purpose}>{item(entry.label, entry.run)}</Fragment>
              ))}
            </div>
          )}
        </>
      )}
      {item(trashed ? t("card.restore") : t("card.trash"), () => actions.setTrashed(id, !trashed))}
    </div>
  );
}

export const Card = memo(function Card(props: Props) {
  const t = useT("library");
  const { id, record: r, view, selected, inBasket, display: d, actions } = props;
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const compact = view === "compact";
  const onKey = (e: KeyboardEvent) => {
    if (e.target !== e.currentTarget) return;
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      actions.select(id);
    }
  };
  const onMenu = (e: MouseEvent) => {
    e.preventDefault();
    e.stopPropagation();
    actions.select(id);
    setMenu({ x: Math.min(e.clientX, window.innerWidth - 200), y: Math.min(e.clientY, window.innerHeight - 260) });
  };
  if (!r)
    return (
      <div className="lr-card lr-card-pending" data-view={view} aria-busy="true">
        <div className="lr-pulse" />
        <div className="lr-pulse lr-pulse-short" />
      </div>
    );
  const chapter = r.chapter ? (view === "list" ? r.chapter : r.chapter.split("/").pop()!) : null;
  const metaLine = [d.showChapter && chapter, d.showSource && r.source, d.showYear && r.year !== null && String(r.year)].filter(Boolean);
  const tags = d.showTags ? r.tags.slice(0, TAGS_SHOWN[view]) : [];
  return (
    <div
      role="button"
      tabIndex={0}
      className="lr-card"
      data-view={view}
      data-qid={id}
      aria-pressed={selected}
      aria-label={accessibleName(r.stem)}
      onClick={() => actions.select(id)}
      onKeyDown={onKey}
      onContextMenu={onMenu}
    >
      <div className="lr-card-head">
        <span
          className="lr-drag"
          aria-label={t("card.drag")}
          role="img"
          onPointerDown={(e) => {
            const library = props.library;
            if (!library) return;
            e.preventDefault();
            const dragged = { kind: "question" as const, id, stem: r.stem };
            startDrag(e, dragged, (target) => void drop(library, dragged, target), drawDragStem(id, r.stem, t("import:card.picture")));
          }}
        >
          ⋮⋮
        </span>
        {d.showType && <span className="lr-qbadge">{r.type}</span>}
        {inBasket && <span className="lr-qbadge lr-qbadge-basket">✓</span>}
        {d.showDifficulty && r.difficulty !== null && (
          <span className="lr-qbadge" data-level={difficultyLabel(r.difficulty)}>
            {difficultyLabel(r.difficulty)}
          </span>
        )}
        {!compact && (
          <button
            type="button"
            className="lr-card-basket"
            data-in={inBasket || undefined}
            onClick={(e) => {
              e.stopPropagation();
              actions.toggleBasket(id);
            }}
          >
            <span className="lr-card-basket-idle">{inBasket ? t("card.inBasket") : t("card.toBasket")}</span>
            <span className="lr-card-basket-hover">{inBasket ? t("card.outBasket") : t("card.toBasket")}</span>
          </button>
        )}
      </div>
      <div className="lr-card-body" data-lines={d.stemLines || undefined}>
        <QuestionDisplay
          record={r}
          options={{
            compact: true,
            // A compact row is the question alone: its answer and solution would be cut mid-line.
            showAnswer: d.showAnswer && !compact,
            showChoices: d.showChoices,
            showSolution: d.showSolution && !compact,
            answerInline: d.answerInline && !compact,
            showAnalysis: false,
            query: props.query,
            library: props.library,
          }}
        />
      </div>
      {!compact && d.showAnalysis && r.analysis[0] && (
        <p className="lr-card-analysis lr-muted">
          {r.analysis[0].type === "text" ? r.analysis[0].content : r.analysis[0].type === "audio" ? t("card.audio") : t("card.video")}
        </p>
      )}
      {!compact && (metaLine.length > 0 || tags.length > 0 || (d.showPoints && r.points.length > 0)) && (
        <div className="lr-card-meta lr-muted">
          <span>{metaLine.join("·")}</span>
          {tags.map((tag) => (
            <span key={tag} className="lr-tag">
              {tag}
            </span>
          ))}
          {d.showPoints &&
            r.points.map((p) => (
              <span key={p} className="lr-tag lr-tag-point">
                {p}
              </span>
            ))}
        </div>
      )}
      {menu && <CardMenu at={menu} props={props} close={() => setMenu(null)} />}
    </div>
  );
});
