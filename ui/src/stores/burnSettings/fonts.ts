// Font catalogue and font selection for burn-in: which listed fonts are shown, the default font
// for the user's languages, resolving a style's or a preference's font against the list, and the
// web font faces the picker draws its rows with.
//
// Exports:
//   types     FontPlatform, LanguageGroup, FontStatus, DefaultFontReason, BurnFontState, DefaultBurnFont,
//             SubtitleBurnFont (re-exported)
//   constants FONT_CANDIDATES, FONT_UNAVAILABLE_MESSAGE, FONT_UNAVAILABLE_CODE
//   functions detectFontPlatform, userLanguageTags, languageGroup, candidateFamilies, visibleBurnFonts,
//             searchBurnFonts, fontHasName, fontMatchesCandidate, defaultBurnFont, resolveStyleFont,
//             resolveFontPreference, loadBurnFontState, requireBurnFont, styleWithFont, burnStyleWithFont,
//             fontPreferenceOf, fontFaceFamilyName, ensureFontFace, styleNamesFont, burnFontStatusKey,
//             loadScreenBurnFonts, chooseBurnFont, NO_SYSTEM_FONTS_KEY, FONT_UNAVAILABLE_KEY

import { CommandError, type SubtitleBurnFont } from "../../bridge/commands";
import { hasCachedBurnFonts, loadBurnFontsCached } from "../../bridge/fonts";
import { convertFileSrc } from "../../lib/shell";
import type { FontPreference, SubtitleStyle } from "./records";
import { storedBurnStyle, useBurnSettingsStore } from "./store";

export type { SubtitleBurnFont };
export type FontPlatform = "macos" | "windows" | "linux";
export type LanguageGroup = "zh-hans" | "zh-hant" | "ja" | "ko" | "arabic" | "latin";
export type FontStatus = "resolved" | "unavailable" | "initialized" | "empty";
export type DefaultFontReason = "matched-locale" | "platform-fallback" | "first-visible" | "none";

export const FONT_UNAVAILABLE_MESSAGE = "Selected subtitle font is unavailable";
export const FONT_UNAVAILABLE_CODE = "SUBTITLE_BURN_FONT_UNAVAILABLE";

export const FONT_CANDIDATES: Record<FontPlatform, Record<LanguageGroup, readonly string[]>> = {
  macos: {
    "zh-hans": ["PingFang SC", "Heiti SC", "Hiragino Sans GB", "Helvetica"],
    "zh-hant": ["PingFang HK", "PingFang TC", "Heiti TC", "Hiragino Sans CNS", "Helvetica"],
    ja: ["Hiragino Sans", "Hiragino Kaku Gothic ProN", "Helvetica"],
    ko: ["Apple SD Gothic Neo", "Helvetica"],
    arabic: ["Geeza Pro", "Helvetica"],
    latin: ["Helvetica Neue", "Helvetica"],
  },
  windows: {
    "zh-hans": ["Microsoft YaHei UI", "Microsoft YaHei", "SimHei", "SimSun", "Segoe UI"],
    "zh-hant": ["Microsoft JhengHei UI", "Microsoft JhengHei", "PMingLiU", "MingLiU", "Segoe UI"],
    ja: ["Yu Gothic UI", "Yu Gothic", "Meiryo", "Segoe UI"],
    ko: ["Malgun Gothic", "Segoe UI"],
    arabic: ["Arial", "Tahoma", "Segoe UI"],
    latin: ["Segoe UI", "Arial"],
  },
  linux: {
    "zh-hans": ["Noto Sans CJK SC", "Source Han Sans SC", "WenQuanYi Micro Hei", "DejaVu Sans"],
    "zh-hant": ["Noto Sans CJK TC", "Source Han Sans TC", "WenQuanYi Zen Hei", "DejaVu Sans"],
    ja: ["Noto Sans CJK JP", "Noto Sans JP", "IPAexGothic", "DejaVu Sans"],
    ko: ["Noto Sans CJK KR", "Noto Sans KR", "NanumGothic", "DejaVu Sans"],
    arabic: ["Noto Sans Arabic", "DejaVu Sans", "Arial"],
    latin: ["DejaVu Sans", "Liberation Sans", "Arial"],
  },
};

const lower = (text: string) => text.toLowerCase();
const nonBlank = (value: unknown): value is string => typeof value === "string" && value.trim() !== "";

export function detectFontPlatform(platformText: string = globalThis.navigator?.platform ?? ""): FontPlatform {
  const p = lower(platformText);
  if (p.includes("mac")) return "macos";
  if (p.includes("win")) return "windows";
  return "linux";
}

const normaliseTag = (tag: string) => lower(tag.trim().replace(/_/g, "-"));

export function userLanguageTags(nav: Pick<Navigator, "languages" | "language"> | undefined = globalThis.navigator): string[] {
  const list = nav?.languages && nav.languages.length > 0 ? nav.languages : nav?.language ? [nav.language] : [];
  const out: string[] = [];
  for (const raw of list) {
    const tag = normaliseTag(String(raw));
    if (tag !== "" && !out.includes(tag)) out.push(tag);
  }
  return out;
}

export function languageGroup(tag: string): LanguageGroup {
  const parts = normaliseTag(tag).split("-");
  switch (parts[0]) {
    case "zh":
      return parts.some((p) => ["hant", "tw", "hk", "mo"].includes(p)) ? "zh-hant" : "zh-hans";
    case "ja":
      return "ja";
    case "ko":
      return "ko";
    case "ar":
    case "fa":
    case "ur":
    case "ps":
    case "sd":
    case "ckb":
      return "arabic";
    default:
      return "latin";
  }
}

export function candidateFamilies(platform: FontPlatform, tags: readonly string[]): string[] {
  const groups: LanguageGroup[] = [];
  for (const tag of tags) {
    const group = languageGroup(tag);
    if (!groups.includes(group)) groups.push(group);
  }
  if (groups.length === 0) groups.push("latin");
  if (!groups.includes("latin")) groups.push("latin");
  const seen = new Set<string>();
  const out: string[] = [];
  for (const group of groups) {
    for (const name of FONT_CANDIDATES[platform][group]) {
      if (seen.has(lower(name))) continue;
      seen.add(lower(name));
      out.push(name);
    }
  }
  return out;
}

function isHiddenName(name: string | undefined): boolean {
  if (!name) return false;
  const text = name.trim();
  return text.startsWith(".") || /\bpua\b/i.test(text);
}

export function visibleBurnFonts(fonts: readonly SubtitleBurnFont[]): SubtitleBurnFont[] {
  return fonts.filter(
    (f) => !(f.source === "system" && [f.family, f.display_name, f.postscript_name].some(isHiddenName)),
  );
}

export function searchBurnFonts(fonts: readonly SubtitleBurnFont[], query: string): SubtitleBurnFont[] {
  const visible = visibleBurnFonts(fonts);
  const q = lower(query.trim());
  if (q === "") return visible;
  return visible.filter((f) =>
    [f.display_name, f.family, f.postscript_name, f.style_name, f.path, ...(f.search_names ?? [])].some(
      (name) => typeof name === "string" && lower(name).includes(q),
    ),
  );
}

const fontNames = (font: SubtitleBurnFont): string[] =>
  [font.family, font.display_name, font.postscript_name, ...(font.search_names ?? [])].filter(
    (n): n is string => typeof n === "string",
  );

export function fontHasName(font: SubtitleBurnFont, name: string): boolean {
  const wanted = lower(name);
  return fontNames(font).some((n) => lower(n) === wanted);
}

const reduced = (name: string) => lower(name).replace(/[^a-z0-9]/g, "");

export function fontMatchesCandidate(font: SubtitleBurnFont, name: string): boolean {
  if (fontHasName(font, name)) return true;
  const wanted = reduced(name);
  if (wanted.length < 5) return false;
  return fontNames(font).some((n) => reduced(n).includes(wanted));
}

export interface DefaultBurnFont {
  font?: SubtitleBurnFont;
  reason: DefaultFontReason;
}

export function defaultBurnFont(
  fonts: readonly SubtitleBurnFont[],
  platform: FontPlatform,
  tags: readonly string[],
): DefaultBurnFont {
  for (const name of candidateFamilies(platform, tags)) {
    const font = fonts.find((f) => fontMatchesCandidate(f, name));
    if (font) return { font, reason: tags.length > 0 ? "matched-locale" : "platform-fallback" };
  }
  return fonts.length > 0 ? { font: fonts[0], reason: "first-visible" } : { reason: "none" };
}

/** A style names a font when its id, path or family is not blank. */
export function styleNamesFont(style: Partial<SubtitleStyle>): boolean {
  return [style.font_id, style.font_path, style.font_family].some(nonBlank);
}

export function resolveStyleFont(
  style: Partial<SubtitleStyle>,
  fonts: readonly SubtitleBurnFont[],
): SubtitleBurnFont | undefined {
  if (nonBlank(style.font_id)) {
    const byId = fonts.find((f) => f.id === style.font_id!.trim());
    if (byId) return byId;
  }
  if (nonBlank(style.font_path)) {
    const path = style.font_path.trim();
    const index = style.font_index ?? 0;
    return fonts.find((f) => f.path === path && f.font_index === index) ?? fonts.find((f) => f.path === path);
  }
  if (nonBlank(style.font_family)) {
    const family = style.font_family.trim();
    return fonts.find((f) => fontHasName(f, family));
  }
  return undefined;
}

export function resolveFontPreference(
  fonts: readonly SubtitleBurnFont[],
  preference: FontPreference | undefined,
): SubtitleBurnFont | undefined {
  if (!preference) return undefined;
  return (
    fonts.find((f) => f.id === preference.font_id) ??
    fonts.find((f) => f.path === preference.font_path && f.font_index === preference.font_index) ??
    (nonBlank(preference.postscript_name)
      ? fonts.find((f) => fontHasName(f, preference.postscript_name!))
      : undefined) ??
    (typeof preference.font_family === "string" ? fonts.find((f) => fontHasName(f, preference.font_family)) : undefined)
  );
}

export interface BurnFontState {
  fonts: SubtitleBurnFont[];
  font?: SubtitleBurnFont;
  status: FontStatus;
  reason?: DefaultFontReason;
}

export function fontPreferenceOf(font: SubtitleBurnFont): FontPreference {
  return {
    font_id: font.id,
    font_path: font.path,
    font_index: font.font_index,
    font_family: font.family,
    postscript_name: font.postscript_name,
    display_name: font.display_name,
    updated_at: new Date().toISOString(),
  };
}

/** Resolves the burn font from the stored preference, or picks and stores a default the first time. */
export function loadBurnFontState(
  list: readonly SubtitleBurnFont[],
  platform: FontPlatform,
  tags: readonly string[],
): BurnFontState {
  const fonts = visibleBurnFonts(list);
  const store = useBurnSettingsStore.getState();
  if (store.fontPreference) {
    const font = resolveFontPreference(fonts, store.fontPreference);
    return { fonts, font, status: font ? "resolved" : "unavailable" };
  }
  const { font, reason } = defaultBurnFont(fonts, platform, tags);
  if (!font) return { fonts, status: "empty", reason };
  store.setFontPreference(fontPreferenceOf(font));
  return { fonts, font, status: "initialized", reason };
}

export async function requireBurnFont(
  platform: FontPlatform = detectFontPlatform(),
  tags: readonly string[] = userLanguageTags(),
): Promise<{ fonts: SubtitleBurnFont[]; font: SubtitleBurnFont }> {
  const list = await loadBurnFontsCached();
  const state = loadBurnFontState(list, platform, tags);
  if (!state.font) throw new CommandError(FONT_UNAVAILABLE_MESSAGE, FONT_UNAVAILABLE_CODE);
  return { fonts: state.fonts, font: state.font };
}

export function styleWithFont<T extends Partial<SubtitleStyle>>(style: T, font: SubtitleBurnFont): T & SubtitleStyle {
  return {
    ...style,
    font_family: font.family,
    font_source: font.source,
    font_id: font.id,
    font_path: font.path,
    font_index: font.font_index,
  } as T & SubtitleStyle;
}

export function burnStyleWithFont(font: SubtitleBurnFont): SubtitleStyle {
  return styleWithFont(storedBurnStyle(), font);
}

export function fontFaceFamilyName(font: Pick<SubtitleBurnFont, "id">): string {
  let h = 0;
  for (let i = 0; i < font.id.length; i += 1) h = (Math.imul(h, 31) + font.id.charCodeAt(i)) | 0;
  return `tarnwick-subtitle-font-${Math.abs(h).toString(36)}`;
}

const registeredFaces = new Set<string>();
const cssEscape = (text: string) => text.replace(/[\\"]/g, (c) => `\\${c}`);

/** Registers the font's file as a web font face once per page; returns the face name, or
 *  undefined when the font has no file. */
export function ensureFontFace(font: SubtitleBurnFont, doc: Document = document): string | undefined {
  if (!font.path) return undefined;
  const name = fontFaceFamilyName(font);
  const elementId = `subtitle-font-preview-${name}`;
  if (registeredFaces.has(name) && doc.getElementById(elementId)) return name;
  const style = doc.createElement("style");
  style.id = elementId;
  style.textContent = `@font-face { font-family: "${cssEscape(name)}"; src: url("${cssEscape(
    convertFileSrc(font.path),
  )}"); font-display: swap; }`;
  doc.head.appendChild(style);
  registeredFaces.add(name);
  return name;
}

export const NO_SYSTEM_FONTS_KEY = "subtitleBurn.errors.noSystemFonts";
export const FONT_UNAVAILABLE_KEY = "subtitleBurn.errors.fontUnavailable";

/** The font problem a screen shows: none until the list is loaded. */
export function burnFontStatusKey(
  loaded: boolean,
  fonts: readonly SubtitleBurnFont[],
  resolvedFont: SubtitleBurnFont | undefined,
): string | undefined {
  if (!loaded) return undefined;
  if (fonts.length === 0) return NO_SYSTEM_FONTS_KEY;
  return resolvedFont ? undefined : FONT_UNAVAILABLE_KEY;
}

/** Fetches the list (shared cache) and resolves the burn font, with the screen's console lines;
 *  a failed fetch gives the empty state. */
export async function loadScreenBurnFonts(
  platform: FontPlatform = detectFontPlatform(),
  tags: readonly string[] = userLanguageTags(),
): Promise<BurnFontState> {
  const cached = hasCachedBurnFonts();
  const started = Date.now();
  console.info("[Sub:Burn] Loading system subtitle fonts", { cached });
  let list: SubtitleBurnFont[];
  try {
    list = await loadBurnFontsCached();
  } catch (e) {
    const error = e as { code?: unknown; message?: unknown };
    console.warn("[Sub:Burn] Failed to list system subtitle fonts", {
      code: error?.code,
      message: error?.message,
      cached,
      elapsedMs: Date.now() - started,
    });
    return { fonts: [], status: "empty" };
  }
  const state = loadBurnFontState(list, platform, tags);
  console.info("[Sub:Burn] Loaded system subtitle fonts", {
    count: list.length,
    visibleCount: state.fonts.length,
    firstVisibleFamily: state.fonts[0]?.family,
    cached,
    elapsedMs: Date.now() - started,
  });
  if (state.fonts.length === 0) console.warn("[Sub:Burn] No usable system subtitle fonts returned");
  return state;
}

/** A font picked by the user: the style takes it, the style is stored and the choice remembered. */
export function chooseBurnFont<T extends Partial<SubtitleStyle>>(style: T, font: SubtitleBurnFont): T & SubtitleStyle {
  const next = styleWithFont(style, font);
  const store = useBurnSettingsStore.getState();
  store.setStyle(next);
  store.setFontPreference(fontPreferenceOf(font));
  return next;
}
