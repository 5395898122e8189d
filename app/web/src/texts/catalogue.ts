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
    // Cached texts follow the language and any bundle added later.
    i18n.on("languageChanged", () => plainTexts.clear());
    i18n.store.on("added", () => plainTexts.clear());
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

// A screen asks for its labels on every render: texts without placeholders
// are resolved once per language (key: namespaces and key), and every other
// lookup resolves once instead of asking first whether the key exists.
const plainTexts = new Map<string, string>();
const MISSING = "\u0000missing";

export function translate(key: string, options: TranslateOptions = {}): string {
  const { defaultValue, ...rest } = options;
  const ns = namespaces(options.ns);
  const plain = Object.keys(rest).every((k) => k === "ns");
  const cacheKey = plain ? `${catalogue().language}\u0001${ns?.join("|") ?? ""}\u0001${key}` : "";
  const cached = plain ? plainTexts.get(cacheKey) : undefined;
  if (cached !== undefined) return cached;
  const text: unknown = catalogue().t(key, { ...rest, ns, defaultValue: MISSING } as never);
  if (text === MISSING) {
    console.warn("[i18n] missing key: " + key);
    return defaultValue ?? key;
  }
  const shown = String(text);
  if (plain) plainTexts.set(cacheKey, shown);
  return shown;
}

// The accessor a screen binds to its namespace (or ordered namespaces, the
// first being the default).
export type Translator = (key: string, options?: TranslateOptions) => string;
export function translator(ns: Namespace | readonly Namespace[]): Translator {
  return (key, options = {}) => translate(key, { ns, ...options });
}
