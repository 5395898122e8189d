// The source editor: LaTeX highlighting, wrapped lines, the dark theme with
// the application's, and the lint findings as marks on their lines.
import { defaultKeymap, history, historyKeymap } from "@codemirror/commands";
import { HighlightStyle, StreamLanguage, defaultHighlightStyle, syntaxHighlighting } from "@codemirror/language";
import { stex } from "@codemirror/legacy-modes/mode/stex";
import { lintGutter, setDiagnostics } from "@codemirror/lint";
import { Compartment, EditorState } from "@codemirror/state";
import { EditorView, highlightActiveLine, keymap, lineNumbers } from "@codemirror/view";
import { tags } from "@lezer/highlight";
import { useEffect, useRef } from "react";
import { lintMarks, type Diagnostic } from "./lintMarks";

const darkHighlight = HighlightStyle.define([
  { tag: tags.keyword, color: "#c792ea" },
  { tag: tags.tagName, color: "#82aaff" },
  { tag: tags.atom, color: "#f78c6c" },
  { tag: tags.comment, color: "#7f8aa0", fontStyle: "italic" },
  { tag: tags.bracket, color: "#89ddff" },
  { tag: tags.string, color: "#c3e88d" },
  { tag: tags.number, color: "#f78c6c" },
]);

const darkTheme = [
  EditorView.theme(
    {
      "&": { backgroundColor: "#1b1f27", color: "#e6e9ef" },
      ".cm-content": { caretColor: "#e6e9ef" },
      ".cm-cursor, .cm-dropCursor": { borderLeftColor: "#e6e9ef" },
      "&.cm-focused .cm-selectionBackground, .cm-selectionBackground, ::selection": { backgroundColor: "#34405a" },
      ".cm-gutters": { backgroundColor: "#1b1f27", color: "#6b7385", border: "none" },
      ".cm-activeLine": { backgroundColor: "#232936" },
      ".cm-activeLineGutter": { backgroundColor: "#232936" },
    },
    { dark: true },
  ),
  syntaxHighlighting(darkHighlight),
];
const lightTheme = [syntaxHighlighting(defaultHighlightStyle)];

export interface SourceEditorProps {
  value: string;
  onChange: (text: string) => void;
  diagnostics: readonly Diagnostic[];
  dark: boolean;
  label: string;
}

export function SourceEditor({ value, onChange, diagnostics, dark, label }: SourceEditorProps) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const themeSlot = useRef(new Compartment());
  const handlers = useRef({ onChange });
  handlers.current = { onChange };

  useEffect(() => {
    const v = new EditorView({
      parent: host.current!,
      state: EditorState.create({
        doc: value,
        extensions: [
          lineNumbers(),
          highlightActiveLine(),
          history(),
          // Escape is left to the window's Escape chain (the back button), and
          // Ctrl/⌘+Enter to the screen (the review run approves with it).
          keymap.of([...defaultKeymap.filter((b) => b.key !== "Mod-Enter"), ...historyKeymap]),
          StreamLanguage.define(stex),
          EditorView.lineWrapping,
          lintGutter(),
          themeSlot.current.of(dark ? darkTheme : lightTheme),
          EditorView.contentAttributes.of({ "aria-label": label }),
          EditorView.updateListener.of((u) => {
            if (u.docChanged) handlers.current.onChange(u.state.doc.toString());
          }),
        ],
      }),
    });
    view.current = v;
    return () => {
      v.destroy();
      view.current = null;
    };
    // The editor is made once; later values arrive through the effects below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // A text set from outside (META form, media anchors) replaces the document.
  useEffect(() => {
    const v = view.current;
    if (!v || v.state.doc.toString() === value) return;
    v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: value } });
  }, [value]);

  useEffect(() => {
    view.current?.dispatch({ effects: themeSlot.current.reconfigure(dark ? darkTheme : lightTheme) });
  }, [dark]);

  useEffect(() => {
    const v = view.current;
    if (!v) return;
    v.dispatch(setDiagnostics(v.state, lintMarks(v.state.doc, diagnostics)));
  }, [diagnostics]);

  return <div ref={host} className="lr-source-editor" data-testid="source-editor" />;
}
