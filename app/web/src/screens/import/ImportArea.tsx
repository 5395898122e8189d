// The import area of the workspace: the entry points' shared state, the drop
// overlay, the large-document question, the dialogs, the progress boxes and
// the unfinished-batch banner. Everything but packs ends in the inbox.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { bridge, isDesktop } from "../../frame/bridge";
import { callCommand } from "../../frame/commands";
import { errorMessage } from "../../frame/errors";
import { useLibrary } from "../../frame/library";
import { pickFiles } from "../../frame/shell";
import { toast } from "../../frame/toasts";
import { useT } from "../../texts/react";
import { Dialog } from "../library/Dialog";
import { useInbox } from "../inbox/state";
import { ExcelWizard } from "./ExcelWizard";
import { ACCEPTED_KINDS, kindOf } from "./model";
import { importPaths, type ImportQuestion } from "./paths";
import { PackDialog, WebDialog } from "./dialogs";
import { ProgressArea } from "./progress";
import { ProtocolDialog } from "./ProtocolDialog";
import { reportFailure, reportStaged } from "./report";
import "./import.css";

type Open = "web" | "protocol" | "pack" | null;

interface ImportValue {
  importPaths: (paths: readonly string[]) => Promise<void>;
  pickAndImport: () => void;
  open: (dialog: Exclude<Open, null>) => void;
}

const Ctx = createContext<ImportValue | null>(null);

export function useImport(): ImportValue {
  const v = useContext(Ctx);
  if (!v) throw new Error("useImport outside ImportProvider");
  return v;
}

type Question = ImportQuestion & { answer: (go: boolean) => void };

export function ImportProvider({ children }: { children: ReactNode }) {
  const t = useT("import");
  const library = useLibrary();
  const inbox = useInbox();
  const [wizard, setWizard] = useState<string | null>(null);
  const [dialog, setDialog] = useState<Open>(null);
  // Large-document questions of several drops, asked one at a time.
  const [questions, setQuestions] = useState<readonly Question[]>([]);
  const input = useRef<HTMLInputElement>(null);
  const libPath = library.path;
  const bump = inbox.bump;

  const ask = useCallback(
    (asked: ImportQuestion) =>
      new Promise<boolean>((resolve) => {
        const q: Question = {
          ...asked,
          answer: (go) => {
            setQuestions((list) => list.filter((x) => x !== q));
            resolve(go);
          },
        };
        setQuestions((list) => [...list, q]);
      }),
    [],
  );

  const runPaths = useCallback(
    async (paths: readonly string[]) => {
      if (!libPath || paths.length === 0) return;
      await importPaths(paths, { libPath, openWizard: setWizard, ask, bumpInbox: bump });
    },
    [libPath, ask, bump],
  );

  // Outside the desktop application the page reads text files itself.
  const runFiles = useCallback(
    async (files: readonly File[]) => {
      let staged: { item_id: string }[] = [];
      let other = false;
      for (const file of files) {
        if (kindOf(file.name) !== "text") {
          other = true;
          continue;
        }
        try {
          const content = await file.text();
          staged = staged.concat(await callCommand("import_stage_text", { libPath: libPath ?? "", fileName: file.name, content }));
        } catch (e) {
          reportFailure("failed", e);
        }
      }
      if (staged.length > 0) reportStaged(staged, bump);
      if (other) toast.error(t("desktopKinds"));
    },
    [libPath, bump, t],
  );

  const pickAndImport = useCallback(() => {
    if (!isDesktop) {
      input.current?.click();
      return;
    }
    void pickFiles(t("fileDialog.title"), [{ name: t("fileDialog.filter"), extensions: [...ACCEPTED_KINDS] }]).then(runPaths, (e) =>
      toast.error(errorMessage(e)),
    );
  }, [runPaths, t]);

  const value = useMemo<ImportValue>(() => ({ importPaths: runPaths, pickAndImport, open: setDialog }), [runPaths, pickAndImport]);

  const question = questions[0];
  return (
    <Ctx.Provider value={value}>
      {children}
      <DropOverlay onPaths={runPaths} onFiles={runFiles} />
      <input
        ref={input}
        type="file"
        multiple
        hidden
        accept={ACCEPTED_KINDS.map((k) => "." + k).join(",")}
        onChange={(e) => {
          const files = [...(e.target.files ?? [])];
          e.target.value = "";
          void runFiles(files);
        }}
      />
      {question?.kind === "large" && (
        <Dialog title={t("large.title")} onClose={() => question.answer(false)}>
          <p>{t("large.body", { count: question.count, tokens: question.tokens })}</p>
          <div className="lr-modal-actions">
            <button type="button" className="lr-button" onClick={() => question.answer(false)}>
              {t("large.cancel")}
            </button>
            <button type="button" className="lr-button lr-button-primary" onClick={() => question.answer(true)}>
              {t("large.go")}
            </button>
          </div>
        </Dialog>
      )}
      {question?.kind === "limit" && (
        <Dialog title={t("large.overTitle")} onClose={() => question.answer(false)}>
          {question.files.map((f) => (
            <p key={f.file}>{t("large.over", { file: f.file, count: f.count, limit: f.limit })}</p>
          ))}
          <p>{t("large.overWhat")}</p>
          <div className="lr-modal-actions">
            <button type="button" className="lr-button lr-button-primary" onClick={() => question.answer(false)}>
              {t("large.understood")}
            </button>
          </div>
        </Dialog>
      )}
      {dialog === "web" && libPath && <WebDialog libPath={libPath} onClose={() => setDialog(null)} />}
      {dialog === "pack" && libPath && <PackDialog libPath={libPath} onClose={() => setDialog(null)} />}
      {dialog === "protocol" && libPath && <ProtocolDialog libPath={libPath} onClose={() => setDialog(null)} />}
      {isDesktop && wizard && libPath && <ExcelWizard key={wizard} libPath={libPath} path={wizard} onClose={() => setWizard(null)} />}
      {isDesktop && libPath && library.loaded && <ProgressArea key={libPath} libPath={libPath} />}
    </Ctx.Provider>
  );
}

// Files dragged over the window: in the desktop application the shell's drag
// events, elsewhere the page's own, nested enter and leave counted.
function DropOverlay({ onPaths, onFiles }: { onPaths: (p: readonly string[]) => void; onFiles: (f: readonly File[]) => void }) {
  const t = useT("import");
  const [shown, setShown] = useState(false);
  const paths = useRef(onPaths);
  const files = useRef(onFiles);
  paths.current = onPaths;
  files.current = onFiles;

  useEffect(() => {
    if (!isDesktop) return;
    const stops: Promise<() => Promise<unknown>>[] = [];
    const on = (event: string, handler: (payload: unknown) => void) => stops.push(bridge().listen(event, (e) => handler(e.payload)));
    on("shell://drag-enter", () => setShown(true));
    on("shell://drag-over", () => setShown(true));
    on("shell://drag-leave", () => setShown(false));
    on("shell://drag-drop", (payload) => {
      setShown(false);
      const list = (payload as { paths?: unknown } | null)?.paths;
      if (Array.isArray(list)) paths.current(list.filter((p): p is string => typeof p === "string"));
    });
    // The shell does the dropping; the page only keeps the web view from opening the file.
    const keep = (e: DragEvent) => {
      if (e.dataTransfer?.types.includes("Files")) e.preventDefault();
    };
    window.addEventListener("dragover", keep);
    window.addEventListener("drop", keep);
    return () => {
      for (const s of stops) void s.then((stop) => stop()).catch(() => {});
      window.removeEventListener("dragover", keep);
      window.removeEventListener("drop", keep);
    };
  }, []);

  useEffect(() => {
    if (isDesktop) return;
    let depth = 0;
    const hasFiles = (e: DragEvent) => !!e.dataTransfer?.types.includes("Files");
    const enter = (e: DragEvent) => {
      if (!hasFiles(e)) return;
      depth += 1;
      setShown(true);
    };
    const leave = (e: DragEvent) => {
      if (!hasFiles(e)) return;
      depth = Math.max(0, depth - 1);
      if (depth === 0) setShown(false);
    };
    const over = (e: DragEvent) => {
      if (hasFiles(e)) e.preventDefault();
    };
    const drop = (e: DragEvent) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      depth = 0;
      setShown(false);
      files.current([...(e.dataTransfer?.files ?? [])]);
    };
    window.addEventListener("dragenter", enter);
    window.addEventListener("dragleave", leave);
    window.addEventListener("dragover", over);
    window.addEventListener("drop", drop);
    return () => {
      window.removeEventListener("dragenter", enter);
      window.removeEventListener("dragleave", leave);
      window.removeEventListener("dragover", over);
      window.removeEventListener("drop", drop);
    };
  }, []);

  if (!shown) return null;
  return (
    <div className="lr-drop-overlay" data-testid="drop-overlay">
      <div className="lr-drop-box">
        <span aria-hidden className="lr-drop-icon">
          ⇪
        </span>
        <p className="lr-drop-title">{t("drop.title")}</p>
        <p className="lr-muted">{t("drop.hint")}</p>
      </div>
    </div>
  );
}
