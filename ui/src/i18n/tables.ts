// The shape of a language's translation tables. Each language's tables are built from
// locales/<code>.json and the screens' locales/<screen>/<code>.json when the page is built.
export const NAMESPACES = ["common", "settings", "transcription", "errors"] as const;
export type Namespace = (typeof NAMESPACES)[number];

type Tree = { [name: string]: string | Tree };
export type LanguageTables = Record<Namespace, Tree>;
