// Numbers, dates and durations in the resolved language. Formatters are made
// once per language and option set.
import { currentLanguage, type Language } from "./catalogue";

const numberFormats = new Map<string, Intl.NumberFormat>();
const dateFormats = new Map<string, Intl.DateTimeFormat>();

function cached<T>(cache: Map<string, T>, language: Language, options: object, make: () => T): T {
  const key = language + "|" + JSON.stringify(options);
  let f = cache.get(key);
  if (!f) {
    f = make();
    cache.set(key, f);
  }
  return f;
}

export function formatNumber(value: number, options: Intl.NumberFormatOptions = {}, language = currentLanguage()) {
  return cached(numberFormats, language, options, () => new Intl.NumberFormat(language, options)).format(value);
}

const DEFAULT_DATE: Intl.DateTimeFormatOptions = { dateStyle: "medium", timeStyle: "short" };

export function formatDateTime(
  value: Date | number,
  options: Intl.DateTimeFormatOptions = DEFAULT_DATE,
  language = currentLanguage(),
) {
  return cached(dateFormats, language, options, () => new Intl.DateTimeFormat(language, options)).format(value);
}

// 187 → "3:07"; 3729 → "1:02:09".
export function formatDuration(totalSeconds: number): string {
  const s = Math.max(0, Math.floor(totalSeconds));
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  const seconds = s % 60;
  const two = (n: number) => String(n).padStart(2, "0");
  return hours > 0 ? `${hours}:${two(minutes)}:${two(seconds)}` : `${minutes}:${two(seconds)}`;
}
