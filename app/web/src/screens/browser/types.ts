// The question types the workspace offers: the built-in list, or the types
// of the desktop configuration when it names any.
import { useMemo } from "react";
import { ADMIN_CONFIG, useSetting, type AdminConfig } from "../../frame/settings";
import { TYPE_LIST } from "./filters";

export function typeList(config: AdminConfig | null): string[] {
  const names = [...new Set((config?.questionTypes ?? []).map((t) => t.name))];
  return names.length ? [TYPE_LIST[0], ...names] : TYPE_LIST;
}

// Subjects of the library with the configuration's preset subjects added, counted 0.
export function withPresetSubjects<T extends { name: string; count: number }>(subjects: readonly T[], config: AdminConfig | null): { name: string; count: number }[] {
  const out: { name: string; count: number }[] = [...subjects];
  for (const s of config?.presetSubjects ?? []) if (!out.some((x) => x.name === s.title)) out.push({ name: s.title, count: 0 });
  return out;
}

// The types the desktop configuration names, if it names any.
export function useConfiguredTypes(): string[] | undefined {
  const [config] = useSetting(ADMIN_CONFIG);
  return useMemo(() => {
    const names = typeList(config);
    return names === TYPE_LIST ? undefined : names.slice(1);
  }, [config]);
}

export function useTypeList(): string[] {
  const [config] = useSetting(ADMIN_CONFIG);
  return useMemo(() => typeList(config), [config]);
}

// The subject new questions and the composer start from: the chosen one when the library has it, else its first.
export function activeSubject(chosen: string, subjects: readonly { name: string }[]): string {
  return subjects.some((s) => s.name === chosen) ? chosen : (subjects[0]?.name ?? chosen);
}
