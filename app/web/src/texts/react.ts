// The catalogue in React: components re-render when the language changes.
import { useCallback } from "react";
import { useTranslation } from "react-i18next";
import { catalogue, translate, type Namespace, type TranslateOptions, type Translator } from "./catalogue";

export function useT(ns: Namespace | readonly Namespace[] = "common"): Translator {
  const { i18n } = useTranslation(typeof ns === "string" ? ns : [...ns], { i18n: catalogue() });
  const language = i18n.language;
  return useCallback(
    (key: string, options: TranslateOptions = {}) => {
      void language;
      return translate(key, { ns, ...options });
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [language, typeof ns === "string" ? ns : ns.join("|")],
  );
}
