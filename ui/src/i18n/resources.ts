// Every language's tables at once, for the tests (the page loads them one language at a time,
// see ./index.ts).
import zhCN from "virtual:tarnwick-locale/zh-CN";
import zhTW from "virtual:tarnwick-locale/zh-TW";
import enUS from "virtual:tarnwick-locale/en-US";
import jaJP from "virtual:tarnwick-locale/ja-JP";
import koKR from "virtual:tarnwick-locale/ko-KR";
import esES from "virtual:tarnwick-locale/es-ES";
import ptBR from "virtual:tarnwick-locale/pt-BR";
import frFR from "virtual:tarnwick-locale/fr-FR";
import idID from "virtual:tarnwick-locale/id-ID";
import type { LanguageCode } from "./languages";
import type { LanguageTables } from "./tables";

export { NAMESPACES, type LanguageTables, type Namespace } from "./tables";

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
