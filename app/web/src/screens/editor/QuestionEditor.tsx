// The editor over the workspace for the question being edited, fed with the
// browser's record of it.
import { useEffect } from "react";
import { useLibrary } from "../../frame/library";
import { useWorkspace } from "../../frame/store";
import { FigureButtons } from "../ai/FigureDialog";
import { useBrowser } from "../browser/state";
import { Editor } from "./Editor";

export function QuestionEditor() {
  const { editing, setEditing } = useWorkspace();
  const browser = useBrowser();
  const library = useLibrary();
  const record = editing ? browser.records.get(editing) : undefined;
  useEffect(() => {
    if (editing && !record) browser.want([editing]);
  }, [editing, record, browser]);
  if (!editing || !record) return null;
  return (
    <Editor
      key={editing}
      id={editing}
      raw={record.raw}
      library={library.path}
      onClose={() => setEditing(null)}
      onSaved={(id) => {
        browser.reread(id);
        library.bumpData();
      }}
      figureButtons={(ctx) => (
        <FigureButtons
          disabled={ctx.busy}
          target={{
            library: ctx.library,
            id: ctx.id,
            text: ctx.text,
            setText: ctx.setText,
            onInserted: (text) => ctx.setStatus({ tone: "ok", text }),
          }}
        />
      )}
    />
  );
}
