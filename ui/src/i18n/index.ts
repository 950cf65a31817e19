// The translation tables, set up before anything renders.

import i18next, { type i18n as I18n } from "i18next";
import LanguageDetector from "i18next-browser-languagedetector";
import { initReactI18next } from "react-i18next";
import { resources, NAMESPACES } from "./resources";
import { FALLBACK_LANGUAGE, LANGUAGE_CODES, normalizeDetectedLanguage } from "./languages";

export { supportedLanguages, normalizeDetectedLanguage, type LanguageCode } from "./languages";

/** The local-storage key the language is remembered under. */
export const LANGUAGE_KEY = "i18nextLng";

/** A fresh, initialised instance (the page uses one; tests make their own). */
export function createI18n(): I18n {
  const instance = i18next.createInstance();
  instance
    .use(LanguageDetector)
    .use(initReactI18next)
    .init({
      resources,
      ns: [...NAMESPACES],
      defaultNS: "common",
      fallbackLng: FALLBACK_LANGUAGE,
      supportedLngs: [...LANGUAGE_CODES],
      nonExplicitSupportedLngs: false,
      load: "currentOnly",
      initAsync: false,
      returnNull: false,
      // React writes values as text nodes; nothing here becomes markup.
      interpolation: { escapeValue: false },
      react: { useSuspense: false },
      detection: {
        order: ["localStorage", "navigator"],
        lookupLocalStorage: LANGUAGE_KEY,
        caches: ["localStorage"],
        convertDetectedLanguage: normalizeDetectedLanguage,
      },
    });
  return instance;
}

let current: I18n | null = null;

/** The page's instance, created on first use. */
export function initI18n(): I18n {
  if (!current) current = createI18n();
  return current;
}
