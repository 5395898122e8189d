// The language preference and the language it resolves to, set on the
// document and in the catalogue whenever either changes.
import { createContext, useContext, useEffect, useMemo, useSyncExternalStore, type ReactNode } from "react";
import { changeLanguage, type Language } from "../texts/catalogue";
import { LOCALE, useSetting, type LocalePreference } from "./settings";

export function resolveLanguage(preference: LocalePreference, browserLanguages: readonly string[]): Language {
  if (preference === "zh-CN" || preference === "en") return preference;
  return (browserLanguages[0] ?? "").toLowerCase().startsWith("zh") ? "zh-CN" : "en";
}

function browserLanguages(): readonly string[] {
  if (typeof navigator === "undefined") return [];
  return navigator.languages?.length ? navigator.languages : navigator.language ? [navigator.language] : [];
}

// The system's first language, followed when it changes.
function subscribeLanguages(listener: () => void): () => void {
  window.addEventListener("languagechange", listener);
  return () => window.removeEventListener("languagechange", listener);
}
const firstLanguage = () => browserLanguages()[0] ?? "";

interface LocaleValue {
  preference: LocalePreference;
  resolved: Language;
  setPreference: (p: LocalePreference) => void;
}

const LocaleContext = createContext<LocaleValue | null>(null);

export function LocaleProvider({ children }: { children: ReactNode }) {
  const [preference, setPreference] = useSetting(LOCALE);
  const system = useSyncExternalStore(subscribeLanguages, firstLanguage, () => "");
  const resolved = resolveLanguage(preference, [system]);
  useEffect(() => {
    document.documentElement.lang = resolved;
    void changeLanguage(resolved);
  }, [resolved]);
  const value = useMemo(() => ({ preference, resolved, setPreference }), [preference, resolved, setPreference]);
  return <LocaleContext.Provider value={value}>{children}</LocaleContext.Provider>;
}

export function useLocale(): LocaleValue {
  const v = useContext(LocaleContext);
  if (!v) throw new Error("useLocale outside LocaleProvider");
  return v;
}
