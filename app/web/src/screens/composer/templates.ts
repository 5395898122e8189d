// The layout templates of the library as the composer uses them: the list,
// the chosen one, and the revision counter that marks a PDF as outdated.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { callCommand } from "../../frame/commands";
import { errorMessage } from "../../frame/errors";
import { toast } from "../../frame/toasts";
import { translate } from "../../texts/catalogue";
import { applyTemplate, BUILTIN_DEFAULT, type ExamPlanWire, type TemplateInfo } from "./plan";

export interface Templates {
  list: TemplateInfo[];
  chosen: TemplateInfo | undefined;
  revision: number;
  bump: () => void;
  reload: () => Promise<TemplateInfo[]>;
  choose: (t: TemplateInfo) => void;
  root: string | null;
}

// Listeners of the revision, so that the output state can compare it.
export function useTemplates(root: string | null, plan: ExamPlanWire, setPlan: (f: (p: ExamPlanWire) => ExamPlanWire) => void): Templates {
  const [list, setList] = useState<TemplateInfo[]>([BUILTIN_DEFAULT]);
  const [revision, setRevision] = useState(0);
  const seq = useRef(0);

  const reload = useCallback(async () => {
    const mine = ++seq.current;
    if (!root) return [BUILTIN_DEFAULT];
    try {
      const got = await callCommand("list_exam_templates", { libraryRoot: root });
      const next = Array.isArray(got) && got.length ? got : [BUILTIN_DEFAULT];
      if (mine === seq.current) setList(next);
      return next;
    } catch (e) {
      toast.error(translate("exam:templates.listFailed", { error: errorMessage(e) }));
      if (mine === seq.current) setList([BUILTIN_DEFAULT]);
      return [BUILTIN_DEFAULT];
    }
  }, [root]);

  useEffect(() => {
    void reload();
  }, [reload]);

  const id = plan.template ?? "default";
  const bump = useCallback(() => setRevision((n) => n + 1), []);
  const choose = useCallback((t: TemplateInfo) => setPlan((p) => applyTemplate(p, t)), [setPlan]);
  // The same object while nothing of it changed, so that typing elsewhere
  // does not redraw the template choice.
  return useMemo(
    () => ({ list, chosen: list.find((t) => t.id === id), revision, bump, reload, choose, root }),
    [list, id, revision, bump, reload, choose, root],
  );
}
