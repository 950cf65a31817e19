import enUS from "./locales/en-US.json";
import zhCN from "./locales/zh-CN.json";
import zhTW from "./locales/zh-TW.json";
import jaJP from "./locales/ja-JP.json";
import koKR from "./locales/ko-KR.json";
import esES from "./locales/es-ES.json";
import ptBR from "./locales/pt-BR.json";
import frFR from "./locales/fr-FR.json";
import idID from "./locales/id-ID.json";
import type { LanguageCode } from "./languages";

export const NAMESPACES = ["common", "settings", "transcription", "errors"] as const;
export type Namespace = (typeof NAMESPACES)[number];

type Tree = { [name: string]: string | Tree };
export type LanguageTables = Record<Namespace, Tree>;

const baseTables: Record<LanguageCode, LanguageTables> = {
  "zh-CN": zhCN,
  "zh-TW": zhTW,
  "en-US": enUS,
  "ja-JP": jaJP,
  "ko-KR": koKR,
  "es-ES": esES,
  "pt-BR": ptBR,
  "fr-FR": frFR,
  "id-ID": idID,
};

// A screen may keep its texts beside the shared tables, in locales/<screen>/<language>.json
// holding the same namespace trees; they are merged into the language's tables.
const screenTables = import.meta.glob<LanguageTables>("./locales/*/*.json", { eager: true, import: "default" });

function mergeTree(into: Tree, from: Tree): Tree {
  const out: Tree = { ...into };
  for (const [name, value] of Object.entries(from)) {
    const existing = out[name];
    out[name] =
      typeof value === "object" && typeof existing === "object" ? mergeTree(existing, value) : value;
  }
  return out;
}

function withScreenTables(code: LanguageCode, tables: LanguageTables): LanguageTables {
  let merged = tables;
  for (const [path, extra] of Object.entries(screenTables)) {
    if (!path.endsWith(`/${code}.json`)) continue;
    merged = Object.fromEntries(
      NAMESPACES.map((ns) => [ns, mergeTree(merged[ns] ?? {}, extra[ns] ?? {})]),
    ) as LanguageTables;
  }
  return merged;
}

export const resources: Record<LanguageCode, LanguageTables> = Object.fromEntries(
  Object.entries(baseTables).map(([code, tables]) => [code, withScreenTables(code as LanguageCode, tables)]),
) as Record<LanguageCode, LanguageTables>;
