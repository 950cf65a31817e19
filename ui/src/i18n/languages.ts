export const supportedLanguages = [
  { code: "zh-CN", label: "简体中文" },
  { code: "zh-TW", label: "繁體中文" },
  { code: "en-US", label: "English" },
  { code: "ja-JP", label: "日本語" },
  { code: "ko-KR", label: "한국어" },
  { code: "es-ES", label: "Español" },
  { code: "pt-BR", label: "Português" },
  { code: "fr-FR", label: "Français" },
  { code: "id-ID", label: "Indonesia" },
] as const;

export type LanguageCode = (typeof supportedLanguages)[number]["code"];

export const LANGUAGE_CODES: readonly LanguageCode[] = supportedLanguages.map((l) => l.code);
export const FALLBACK_LANGUAGE: LanguageCode = "en-US";

const BY_PRIMARY: Record<string, LanguageCode> = {
  en: "en-US",
  ja: "ja-JP",
  ko: "ko-KR",
  es: "es-ES",
  pt: "pt-BR",
  fr: "fr-FR",
  id: "id-ID",
};

/** Maps a detected language tag onto one of ours; a tag that maps to none comes back unchanged. */
export function normalizeDetectedLanguage(tag: string): string {
  if ((LANGUAGE_CODES as readonly string[]).includes(tag)) return tag;
  const lower = tag.toLowerCase();
  if (lower.startsWith("zh")) {
    return ["tw", "hk", "mo", "hant"].some((mark) => lower.includes(mark)) ? "zh-TW" : "zh-CN";
  }
  return BY_PRIMARY[lower.split("-")[0]] ?? tag;
}
