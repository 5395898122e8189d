// The review of one inbox item: its source beside the editor, its issues,
// and the actions that approve, skip, discard or send it back. Edits are
// saved to the staged candidate as they settle, one save after another.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { fileSrc } from "../../frame/bridge";
import { callCommand } from "../../frame/commands";
import { errorCode, errorMessage } from "../../frame/errors";
import { useLibrary } from "../../frame/library";
import { storedPath } from "../../frame/settings";
import { toast } from "../../frame/toasts";
import { useBusyRun } from "../../frame/useBusyRun";
import type { Diagnostic, InboxItem, OcrProvider, OcrRegion } from "../../frame/wire";
import { useT } from "../../texts/react";
import { resolveAiContext } from "../ai/context";
import { useDismiss } from "../../frame/useDismiss";
import { QuestionDisplay } from "../question/Display";
import { parseQuestion } from "../question/record";
import { failureText } from "../structured/NewQuestionDialog";
import { StructuredEditor } from "../structured/StructuredEditor";
import { Badges, DuplicateChip, PageFailure, WithPictures } from "./parts";
import { highlightsOf, isRawPlaceholder, issuesOf, lintRegions, namePictures, shownRef, sourceInfo, sourceTypeOf, stagedFolder, stagedPictures, type Issue } from "./model";
import { RegionEditor } from "./RegionEditor";
import { WHOLE } from "./region";
import type { Outcome } from "./run";
import { useInbox } from "./state";
import { CompareDialog } from "./CompareDialog";
import { Tooltip } from "../../frame/Tooltip";

export const SAVE_DEBOUNCE_MS = 400;

export interface ReviewProps {
  item: InboxItem;
  // Inside the full-screen run: the wide layout, no full-screen button.
  wide?: boolean;
  readOnly?: boolean;
  // `fresh`: after a page was recognised again, its new candidates' item ids.
  onDone: (outcome: Outcome, removedItemIds: readonly string[], fresh?: readonly string[]) => void;
  onStep?: (direction: -1 | 1) => void;
  onFullScreen?: () => void;
  // Set by the run: the approve and discard of its keys.
  actions?: React.MutableRefObject<ReviewActions | null>;
}

export interface ReviewActions {
  approve: () => void;
  discard: () => void;
  idle: () => boolean;
}

function IssuesPanel({ issues, lintBroken, hasLint, onRetry, disabled, assets }: { issues: Issue[]; lintBroken: boolean; hasLint: boolean; onRetry: () => void; disabled: boolean; assets: string | null }) {
  const t = useT("import");
  const [open, setOpen] = useState(false);
  const shown = open ? issues : issues.slice(0, 1);
  return (
    <section className="lr-issues" aria-label={t("issues.count", { count: issues.length })}>
      {issues.length > 0 && (
        <div className="lr-issues-head">
          {open && <strong>{t("issues.count", { count: issues.length })}</strong>}
          {issues.length > 1 && (
            <button type="button" className="lr-link" onClick={() => setOpen(!open)}>
              {open ? t("issues.collapse") : t("issues.more", { count: issues.length - 1 })}
            </button>
          )}
        </div>
      )}
      <ul>
        {shown.map((i) => (
          <li key={i.code} className="lr-issue" data-code={i.code} data-severity={i.severity}>
            <span>{i.text.key === "raw" ? <WithPictures text={String(i.text.values?.text ?? "")} assets={assets} /> : t(i.text.key, i.text.values)}</span>
            {i.children && (
              <ul>
                {i.children.map((c, n) => (
                  <li key={n} data-severity={c.severity}>
                    {c.tag && <code>{c.tag}</code>} {c.text}
                  </li>
                ))}
              </ul>
            )}
            {i.retry && (
              <button type="button" className="lr-button lr-button-small" disabled={disabled} onClick={onRetry}>
                {t("review.restructure")}
              </button>
            )}
          </li>
        ))}
      </ul>
      {/* Under another issue "no errors" would gainsay it: the line then speaks of the check alone. */}
      {!hasLint && (
        <p className="lr-issues-end lr-muted">{lintBroken ? t("issues.lintUnavailable") : issues.length > 0 ? t("issues.lintClean") : t("issues.noErrors")}</p>
      )}
    </section>
  );
}

function ProviderMenu({ locals, onPick, disabled }: { locals: boolean; onPick: (p: OcrProvider | null) => void; disabled: boolean }) {
  const t = useT("import");
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  useDismiss(open, ref, () => setOpen(false));
  const providers: [string, OcrProvider][] = [
    ["mineru_saas", { kind: "mineru_saas" }],
    ["mathpix", { kind: "mathpix" }],
  ];
  if (locals) providers.push(["local", { kind: "custom", name: "本地 MinerU" }]);
  return (
    <div className="lr-review-menu" ref={ref}>
      <button type="button" className="lr-button" disabled={disabled} onClick={() => onPick(null)}>
        {t("review.recognize")}
      </button>
      <button type="button" className="lr-button" aria-label={t("review.providerMenu")} aria-expanded={open} disabled={disabled} onClick={() => setOpen(!open)}>
        ▾
      </button>
      {open && (
        <div role="menu" aria-label={t("review.providerMenu")} className="lr-popover lr-dropdown">
          {providers.map(([key, p]) => (
            <button
              key={key}
              type="button"
              role="menuitem"
              className="lr-menu-item"
              onClick={() => {
                setOpen(false);
                onPick(p);
              }}
            >
              {t("review.providers." + key)}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

export function ReviewPane({ item, wide, readOnly, onDone, onStep, onFullScreen, actions }: ReviewProps) {
  const t = useT("import");
  const library = useLibrary();
  const inbox = useInbox();
  const edited = inbox.edited;
  const libPath = library.path ?? "";
  const c = item.candidate;
  const [text, setText] = useState(c?.tex ?? "");
  const [lint, setLint] = useState<readonly Diagnostic[] | null>(c?.lint ?? []);
  const [tab, setTab] = useState<"edit" | "preview">("edit");
  const [region, setRegion] = useState<OcrRegion>(c?.ocr_region ?? WHOLE);
  const [localMineru, setLocalMineru] = useState(false);
  const [comparing, setComparing] = useState(false);
  // Why the last semantic check could not run; the earlier flags stand.
  const [semanticFailure, setSemanticFailure] = useState<{ code?: string; text: string } | null>(null);
  const { busy, run } = useBusyRun();
  // The text last saved to the candidate and the chain of saves in flight.
  const saved = useRef(c?.tex ?? "");
  const chain = useRef<Promise<void>>(Promise.resolve());
  const saveSeq = useRef(0);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  // The pane may go while its action ends (the item left the inbox): busy ends with it.
  useEffect(() => {
    inbox.setBusy(busy);
    return () => inbox.setBusy(false);
  }, [busy]); // eslint-disable-line react-hooks/exhaustive-deps
  const settled = readOnly || busy;
  const info = sourceInfo(sourceTypeOf(item));
  const library_origin = item.origin === "library";

  const save = useCallback(
    (next: string) => {
      if (library_origin || !c) return chain.current;
      const mine = ++saveSeq.current;
      chain.current = chain.current.then(async () => {
        if (next === saved.current) return;
        try {
          await callCommand("import_update_pending", { libPath, itemId: c.item_id, tex: next });
          saved.current = next;
          edited(c.item_id, next);
        } catch (e) {
          if (mine === saveSeq.current && live.current) toast.error(t("toast.saveFailed", { error: errorMessage(e) }));
        }
      });
      return chain.current;
    },
    [c, libPath, library_origin, t, edited],
  );

  // Settled text: saved and linted.
  useEffect(() => {
    if (!c) return;
    const timer = setTimeout(() => {
      if (text !== saved.current) void save(text);
      callCommand("lint_text", { text }).then(
        (d) => live.current && setLint(d),
        () => live.current && setLint(null),
      );
    }, SAVE_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [text, c, save]);

  useEffect(() => {
    if (info.left !== "image" || !libPath) return;
    callCommand("ocr_custom_list", { libPath }).then(
      (list) => live.current && setLocalMineru(list.some((p) => p.name === "本地 MinerU")),
      () => {},
    );
  }, [info.left, libPath]);

  const issues = useMemo(() => issuesOf(item, lint), [item, lint]);
  const blocked = issues.some((i) => i.blocking);
  const highlights = useMemo(() => (c ? highlightsOf(c) : null), [c]);

  const finish = (outcome: Outcome, removed: readonly string[] = [], fresh?: readonly string[]) => {
    if (live.current) onDone(outcome, removed, fresh);
  };
  // A refusal names a staged picture as the pane shows it, by its number.
  const fail = (key: string, e: unknown) => {
    if (!live.current) return;
    const shown = stagedPictures(parseQuestion(text));
    const error = namePictures(errorMessage(e), shown, (n) => t("review.pictureNumber", { n }), t("card.picture"));
    toast.error(t(key, { error }));
  };

  const approve = () =>
    run(async () => {
      if (!c || blocked) return;
      await chain.current;
      try {
        if (library_origin) {
          await callCommand("inbox_complete_review", { libPath, questionId: item.question_id ?? c.item_id, editedTex: text });
          toast.success(t("toast.reviewed"));
        } else {
          if (text !== saved.current) {
            await callCommand("import_update_pending", { libPath, itemId: c.item_id, tex: text });
            saved.current = text;
          }
          await callCommand("import_approve", { libPath, itemId: c.item_id, reassignId: false, markReview: false });
          toast.success(t("toast.approved"));
        }
        library.bumpData();
        finish("approved");
      } catch (e) {
        fail(library_origin ? "toast.reviewFailed" : "toast.approveFailed", e);
      }
    });
  const discard = () =>
    run(async () => {
      if (!c || library_origin) return;
      try {
        await callCommand("import_discard", { libPath, itemId: c.item_id });
        toast.success(t("toast.discarded"));
        finish("discarded");
      } catch (e) {
        fail("toast.discardFailed", e);
      }
    });
  const aiContext = async () => {
    const ctx = await resolveAiContext(libPath);
    if (!ctx) toast.error(t("toast.aiOff"));
    return ctx;
  };
  const restructure = () =>
    run(async () => {
      if (!c) return;
      try {
        const ctx = await aiContext();
        if (!ctx) return;
        const dirs = { templateDir: storedPath("lr-tex-template"), cacheDir: storedPath("lr-tex-cache") };
        let removed: readonly string[] = [];
        if (info.left === "image") {
          const r = await callCommand("import_ocr_reprocess", {
            libPath,
            itemId: c.item_id,
            action: "resplit",
            ocrProvider: null,
            aiProvider: ctx.provider,
            aiModel: ctx.model,
            aiApiKey: null,
            ...dirs,
          });
          removed = r.removedItemIds;
        } else {
          await callCommand("import_resplit", { libPath, itemId: c.item_id, aiProvider: ctx.provider, aiModel: ctx.model, aiApiKey: null, ...dirs });
        }
        toast.success(t("toast.resplit"));
        finish("resplit", removed);
      } catch (e) {
        if (live.current) toast.error(failureText(e));
      }
    });
  const checkSemantic = () =>
    run(async () => {
      if (!c || library_origin) return;
      try {
        await save(text);
        const ctx = await aiContext();
        if (!ctx) return;
        await callCommand("import_check_semantic", { libPath, itemId: c.item_id, aiProvider: ctx.provider, aiModel: ctx.model, aiApiKey: null });
        if (!live.current) return;
        setSemanticFailure(null);
        toast.success(t("toast.semanticChecked"));
        inbox.bump();
      } catch (e) {
        if (live.current) setSemanticFailure({ code: errorCode(e), text: errorMessage(e) });
      }
    });
  const recognize = (provider: OcrProvider | null) =>
    run(async () => {
      if (!c) return;
      try {
        const stored = c.ocr_region ?? WHOLE;
        if (JSON.stringify(stored) !== JSON.stringify(region))
          await callCommand("import_update_ocr_region", { libPath, itemId: c.item_id, region });
        const ctx = await aiContext();
        if (!ctx) return;
        const r = await callCommand("import_ocr_reprocess", {
          libPath,
          itemId: c.item_id,
          action: "recognize",
          ocrProvider: provider,
          aiProvider: ctx.provider,
          aiModel: ctx.model,
          aiApiKey: null,
          templateDir: storedPath("lr-tex-template"),
          cacheDir: storedPath("lr-tex-cache"),
        });
        toast.success(t("toast.replaced"));
        finish("resplit", r.removedItemIds, r.candidates.map((x) => x.item_id));
      } catch (e) {
        if (live.current) toast.error(failureText(e));
      }
    });

  if (actions)
    actions.current = {
      approve: () => void (!blocked && approve()),
      discard: () => void discard(),
      idle: () => !busy,
    };

  if (!c) return <PageFailure item={item} />;
  const record = parseQuestion(text);
  const titleReasons = highlights?.title ?? [];
  const linted = lintRegions(lint ?? []);
  const reasons = {
    type: [...(highlights?.type ?? []), ...(linted.type ?? [])].join("\n") || undefined,
    stem: [...(highlights?.stem ?? []), ...(linted.stem ?? [])].join("\n") || undefined,
    answer: [...(highlights?.answer ?? []), ...(linted.answer ?? [])].join("\n") || undefined,
  };
  // A raw text still to be cut is the editor's own text: no second copy beside it.
  const left = library_origin || (info.left === "text" && isRawPlaceholder(c)) ? "none" : info.left;
  const mediaDir = library_origin ? null : stagedFolder(libPath, c.item_id);
  const assets = mediaDir && mediaDir + "/assets";
  // The pictures the source brought, drawn as its page is for a scan.
  const pictures = left === "text" && assets ? stagedPictures(record) : [];
  const nothingToDraw = !record.stem.trim() && record.problems.length === 0;
  const dupCount = c.duplicates?.length ?? 0;

  return (
    <div className="lr-review" data-wide={wide || undefined} data-item={item.id}>
      <header className="lr-review-head">
        {onStep && (
          <>
            <button type="button" className="lr-button lr-button-small" onClick={() => onStep(-1)} disabled={busy}>
              {t("review.previous")}
            </button>
            <button type="button" className="lr-button lr-button-small" onClick={() => onStep(1)} disabled={busy}>
              {t("review.next")}
            </button>
          </>
        )}
        <Tooltip text={c.source_ref}>
          <span className="lr-review-ref">{shownRef(c.source_ref)}</span>
        </Tooltip>
        <Badges c={c} />
        {dupCount > 0 && <DuplicateChip c={c} onClick={() => setComparing(true)} />}
        {onFullScreen && (
          <Tooltip text={t("review.fullScreenTip")}>
            <button type="button" className="lr-button lr-button-small" onClick={onFullScreen}>
              {t("review.fullScreen")}
            </button>
          </Tooltip>
        )}
      </header>
      {readOnly && <p className="lr-review-settled lr-muted">{t("review.settled")}</p>}
      <div className="lr-review-body">
        {left !== "none" && (
          <aside className="lr-review-left">
            {left === "image" ? (
              <>
                <h3>{t("review.image")}</h3>
                <RegionEditor path={c.source_ref} region={region} onChange={setRegion} disabled={settled} />
              </>
            ) : (
              <>
                {pictures.length > 0 && (
                  <>
                    <h3>{t("review.pictures")}</h3>
                    <div className="lr-review-pictures">
                      {pictures.map((name, i) => (
                        <figure key={name}>
                          <img src={fileSrc(`${assets}/${name}`)} alt={t("review.picture")} />
                          <figcaption>{t("review.pictureNumber", { n: i + 1 })}</figcaption>
                        </figure>
                      ))}
                    </div>
                  </>
                )}
                <h3>{t("review.sourceText")}</h3>
                <pre className="lr-review-source">
                  <WithPictures text={c.tex} assets={assets} />
                </pre>
              </>
            )}
          </aside>
        )}
        <div className="lr-review-main">
          <div className="lr-review-title">
            <Tooltip text={titleReasons.join("\n")}>
              <span className="lr-review-type" data-ringed={titleReasons.length > 0 || undefined}>
                {c.type || record.type || t("card.noType")}
              </span>
            </Tooltip>
            <span>{record.subject || c.subject || t("card.noSubject")}</span>
            <span className="lr-muted">{info.label}</span>
            {lint === null && (
              <Tooltip text={t("review.lintBrokenTip")}>
                <span className="lr-review-lintbroken">{t("review.lintBroken")}</span>
              </Tooltip>
            )}
            {!wide && (
              <span role="tablist" className="lr-review-tabs">
                <button type="button" role="tab" aria-selected={tab === "edit"} onClick={() => setTab("edit")}>
                  {t("review.tabEdit")}
                </button>
                <button type="button" role="tab" aria-selected={tab === "preview"} onClick={() => setTab("preview")}>
                  {t("review.tabPreview")}
                </button>
              </span>
            )}
          </div>
          <div className="lr-review-work">
            {(wide || tab === "edit") && (
              <div className="lr-review-editor">
                <StructuredEditor value={text} onChange={(next) => !settled && setText(next)} reasons={reasons} disabled={settled} />
              </div>
            )}
            {(wide || tab === "preview") && (
              <div className="lr-review-preview">
                {nothingToDraw ? (
                  <>
                    <p className="lr-muted">{t("review.rawPreview")}</p>
                    <pre className="lr-review-source">{text}</pre>
                  </>
                ) : (
                  <QuestionDisplay record={record} options={{ showAnswer: true, library: library.path, mediaDir }} />
                )}
              </div>
            )}
          </div>
          {semanticFailure && (
            <p role="alert" className="lr-review-semantic-failed" data-code={semanticFailure.code}>
              {t("review.semanticFailed", { error: semanticFailure.text })}
            </p>
          )}
          <IssuesPanel
            issues={issues}
            lintBroken={lint === null}
            hasLint={issues.some((i) => i.code === "lint")}
            onRetry={restructure}
            disabled={settled}
            assets={assets}
          />
        </div>
      </div>
      {!readOnly && (
        <footer className="lr-review-actions">
          <button type="button" className="lr-button lr-button-primary" disabled={busy || blocked} onClick={() => void approve()}>
            {library_origin ? t("review.complete") : t("review.approve")}
          </button>
          <button type="button" className="lr-button" disabled={busy} onClick={() => finish("skipped")}>
            {t("review.skip")}
          </button>
          {!library_origin && (
            <button type="button" className="lr-button lr-button-danger" disabled={busy} onClick={() => void discard()}>
              {t("review.discard")}
            </button>
          )}
          {left === "image" && <ProviderMenu locals={localMineru} onPick={(p) => void recognize(p)} disabled={busy} />}
          {!library_origin && (
            <button type="button" className="lr-button" disabled={busy} onClick={() => void restructure()}>
              {t("review.restructure")}
            </button>
          )}
          {!library_origin && (
            <button type="button" className="lr-button" disabled={busy} onClick={() => void checkSemantic()}>
              {t("review.semanticCheck")}
            </button>
          )}
        </footer>
      )}
      {comparing && <CompareDialog c={c} current={record.stem} onClose={() => setComparing(false)} />}
    </div>
  );
}
