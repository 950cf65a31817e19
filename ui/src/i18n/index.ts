// The translation tables, set up before anything renders.

import i18next, { type i18n as I18n } from "i18next";
import LanguageDetector from "i18next-browser-languagedetector";
import { initReactI18next } from "react-i18next";
import { bundled, loaders } from "virtual:tarnwick-locales";
import { NAMESPACES, type LanguageTables } from "./tables";
import { FALLBACK_LANGUAGE, LANGUAGE_CODES, normalizeDetectedLanguage, type LanguageCode } from "./languages";

export { supportedLanguages, normalizeDetectedLanguage, type LanguageCode } from "./languages";

/** The local-storage key the language is remembered under. */
export const LANGUAGE_KEY = "i18nextLng";

// The tables at hand: the languages built into the start, and those loaded since.
const tablesAtHand: Partial<Record<LanguageCode, LanguageTables>> = { ...bundled };
const loading = new Map<LanguageCode, Promise<LanguageTables | undefined>>();

/** A fresh, initialised instance (the page uses one; tests make their own). */
export function createI18n(): I18n {
  const instance = i18next.createInstance();
  instance
    .use(LanguageDetector)
    .use(initReactI18next)
    .init({
      resources: { ...tablesAtHand },
      partialBundledLanguages: true,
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

function addTables(instance: I18n, code: LanguageCode, tables: LanguageTables): void {
  for (const ns of NAMESPACES) {
    if (!instance.hasResourceBundle(code, ns)) instance.addResourceBundle(code, ns, tables[ns] ?? {}, true, true);
  }
}

/**
 * Makes a language's tables available to `instance`, loading them first when the start did not
 * carry them. A language whose tables cannot be loaded stays on the fallback's texts.
 */
export async function ensureLanguage(code: string, instance: I18n = initI18n()): Promise<void> {
  const language = code as LanguageCode;
  let tables = tablesAtHand[language];
  if (!tables) {
    const load = loaders[language];
    if (!load) return;
    let pending = loading.get(language);
    if (!pending) {
      pending = load().then(
        (module) => (tablesAtHand[language] = module.default),
        (e: unknown) => {
          loading.delete(language);
          console.error(`[i18n] Failed to load the ${language} texts`, e);
          return undefined;
        },
      );
      loading.set(language, pending);
    }
    tables = await pending;
    if (!tables) return;
  }
  addTables(instance, language, tables);
}

/** Switches the page's language once its texts are at hand. */
export async function switchLanguage(code: string): Promise<void> {
  const instance = initI18n();
  await ensureLanguage(code, instance);
  await instance.changeLanguage(code);
}

let current: I18n | null = null;

// Chinese keeps its region (simplified or traditional characters, so the fonts), and Brazilian
// Portuguese its own; every other language is its primary tag alone.
const WHOLE_TAGS: ReadonlySet<string> = new Set(["zh-CN", "zh-TW", "pt-BR"]);

/** The page's `lang` for an interface language: "ja" for "ja-JP". */
export function documentLanguage(code: string): string {
  return WHOLE_TAGS.has(code) ? code : (code.split("-")[0] ?? code);
}

// Screen readers and the fonts follow the page's `lang`: it follows the interface language.
function followLanguage(instance: I18n): void {
  if (typeof document === "undefined") return;
  // The language chosen, once it is one of ours (its texts may still be loading: the first
  // screen waits for them); any other shows the fallback's texts.
  const apply = () => {
    const chosen = instance.language;
    const code = (LANGUAGE_CODES as readonly string[]).includes(chosen) ? chosen : (instance.resolvedLanguage ?? FALLBACK_LANGUAGE);
    document.documentElement.lang = documentLanguage(code);
  };
  apply();
  instance.on("languageChanged", apply);
}

/** The page's instance, created on first use. */
export function initI18n(): I18n {
  if (!current) {
    current = createI18n();
    followLanguage(current);
  }
  return current;
}
