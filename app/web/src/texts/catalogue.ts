// The text catalogue: Chinese first, English as the fallback. A key is
// "namespace:group.name"; without a namespace the accessor's default applies.
// Empty texts count as missing; a key missing in both languages shows the
// caller's default or the key itself, with one console warning per lookup.
import i18next, { type i18n as I18n } from "i18next";
import en from "./en";
import zhCN from "./zh-CN";

export type Language = "zh-CN" | "en";
export const NAMESPACES = [
  "common",
  "errors",
  "auth",
  "library",
  "editor",
  "import",
  "exam",
  "settings",
  "ai",
  "SharedTerms",
] as const;
export type Namespace = (typeof NAMESPACES)[number];

export interface TranslateOptions {
  count?: number | string;
  defaultValue?: string;
  ns?: Namespace | readonly Namespace[];
  [placeholder: string]: unknown;
}

const i18n: I18n = i18next.createInstance();
let ready = false;

// Start language "zh-CN"; the frame switches it when the preference resolves.
export function initCatalogue(language: Language = "zh-CN"): I18n {
  if (!ready) {
    i18n.init({
      resources: structuredClone({ "zh-CN": zhCN, en }),
      lng: language,
      fallbackLng: "en",
      supportedLngs: ["zh-CN", "en"],
      ns: [...NAMESPACES],
      defaultNS: "common",
      nsSeparator: ":",
      keySeparator: ".",
      pluralSeparator: "_",
      returnEmptyString: false,
      returnNull: false,
      interpolation: { escapeValue: false },
      initAsync: false,
    });
    ready = true;
  }
  return i18n;
}

export function catalogue(): I18n {
  return initCatalogue();
}

export function currentLanguage(): Language {
  return catalogue().language === "en" ? "en" : "zh-CN";
}

export async function changeLanguage(language: Language): Promise<void> {
  if (catalogue().language !== language) await catalogue().changeLanguage(language);
}

function namespaces(ns: TranslateOptions["ns"]): readonly Namespace[] | undefined {
  if (ns === undefined) return undefined;
  return typeof ns === "string" ? [ns] : ns;
}

// Whether the key has a text in the current or the fallback language.
export function exists(key: string, options: TranslateOptions = {}): boolean {
  return catalogue().exists(key, { ...options, ns: namespaces(options.ns) } as never);
}

export function translate(key: string, options: TranslateOptions = {}): string {
  const { defaultValue, ...rest } = options;
  const opts = { ...rest, ns: namespaces(options.ns) };
  if (!catalogue().exists(key, opts as never)) {
    console.warn("[i18n] missing key: " + key);
    return defaultValue ?? key;
  }
  return String(catalogue().t(key, opts as never));
}

// The accessor a screen binds to its namespace (or ordered namespaces, the
// first being the default).
export type Translator = (key: string, options?: TranslateOptions) => string;
export function translator(ns: Namespace | readonly Namespace[]): Translator {
  return (key, options = {}) => translate(key, { ns, ...options });
}
