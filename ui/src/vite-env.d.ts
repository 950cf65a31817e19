/// <reference types="vite/client" />

// A language's translation tables, merged when the page is built (see vite.config.ts).
declare module "virtual:tarnwick-locale/*" {
  const tables: import("./i18n/tables").LanguageTables;
  export default tables;
}

// The languages the page carries from its start, and loaders for the others.
declare module "virtual:tarnwick-locales" {
  type Tables = import("./i18n/tables").LanguageTables;
  export const bundled: Partial<Record<import("./i18n/languages").LanguageCode, Tables>>;
  export const loaders: Partial<Record<import("./i18n/languages").LanguageCode, () => Promise<{ default: Tables }>>>;
}

// The class merger's version, the key its kept answers are read under.
declare const __CLASS_MERGE_VERSION__: string;
