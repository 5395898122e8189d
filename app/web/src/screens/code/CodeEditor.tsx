// A plain code editor on CodeMirror: LaTeX highlighting, history, line
// numbers, and a dark theme that follows the application's.
import { defaultKeymap, history, historyKeymap } from "@codemirror/commands";
import { defaultHighlightStyle, StreamLanguage, syntaxHighlighting, type StringStream } from "@codemirror/language";
import { Compartment, EditorState } from "@codemirror/state";
import { EditorView, keymap, lineNumbers } from "@codemirror/view";
import { useEffect, useRef } from "react";
import { useTheme } from "../../frame/theme";

interface TexState {
  math: boolean;
}

// Enough of TeX for colour: comments, control sequences, math and braces.
export const latex = StreamLanguage.define<TexState>({
  name: "latex",
  startState: () => ({ math: false }),
  token(stream: StringStream, state: TexState) {
    if (stream.match("%")) {
      stream.skipToEnd();
      return "comment";
    }
    if (stream.match(/^\\(?:[A-Za-z@]+|.)/)) return state.math ? "keyword" : "tag";
    if (stream.match(/^\$\$?/)) {
      state.math = !state.math;
      return "keyword";
    }
    if (stream.match(/^[{}[\]]/)) return "bracket";
    if (stream.match(/^[^\\%${}[\]]+/)) return state.math ? "number" : null;
    stream.next();
    return null;
  },
});

const dark = EditorView.theme(
  {
    "&": { backgroundColor: "#1f232b", color: "#e6e9ef" },
    ".cm-gutters": { backgroundColor: "#16191f", color: "#9aa3b5", border: "none" },
    ".cm-cursor": { borderLeftColor: "#e6e9ef" },
    "&.cm-focused .cm-selectionBackground, .cm-selectionBackground": { backgroundColor: "#3a4150" },
  },
  { dark: true },
);
const light = EditorView.theme({ "&": { backgroundColor: "#ffffff" } });

export function CodeEditor({
  value,
  onChange,
  height = 288,
  label,
}: {
  value: string;
  onChange: (text: string) => void;
  height?: number;
  label?: string;
}) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const themeSlot = useRef(new Compartment());
  const changed = useRef(onChange);
  const replacing = useRef(false);
  changed.current = onChange;
  const { theme } = useTheme();

  useEffect(() => {
    const v = new EditorView({
      parent: host.current!,
      state: EditorState.create({
        doc: value,
        extensions: [
          lineNumbers(),
          history(),
          keymap.of([...defaultKeymap, ...historyKeymap]),
          latex,
          syntaxHighlighting(defaultHighlightStyle),
          themeSlot.current.of(theme === "dark" ? dark : light),
          EditorView.theme({ "&": { height: `${height}px` }, ".cm-scroller": { overflow: "auto" } }),
          EditorView.contentAttributes.of(label ? { "aria-label": label } : {}),
          EditorView.updateListener.of((u) => u.docChanged && !replacing.current && changed.current(u.state.doc.toString())),
        ],
      }),
    });
    view.current = v;
    return () => v.destroy();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // A new text from outside (a render) replaces the document.
  useEffect(() => {
    const v = view.current;
    if (!v || v.state.doc.toString() === value) return;
    replacing.current = true;
    try {
      v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: value } });
    } finally {
      replacing.current = false;
    }
  }, [value]);

  useEffect(() => {
    view.current?.dispatch({ effects: themeSlot.current.reconfigure(theme === "dark" ? dark : light) });
  }, [theme]);

  return <div ref={host} className="lr-code-editor" />;
}
