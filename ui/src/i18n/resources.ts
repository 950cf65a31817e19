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

export const resources: Record<LanguageCode, LanguageTables> = {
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
