// Burn style records: the subtitle style (the back end's BurnInStyle, snake-case fields), the
// export settings, the font preference and the style preset, with defaults, limits and
// normalisation.
//
// Exports:
//   types     SubtitleStyle, StyleWithoutFont, SubtitleSize, SubtitlePosition, SubtitleBackground,
//             FontFieldName, ExportSettings, FontPreference, StylePreset
//   values    DEFAULT_SUBTITLE_STYLE, DEFAULT_EXPORT_SETTINGS, FONT_FIELDS, STYLE_LIMITS,
//             DEFAULT_PRESET_ID, DEFAULT_PRESET_NAME, CUSTOM_PRESET_NAME, PRESET_NAME_MAX
//   functions normalizeColor, withoutFontFields, styleOverDefaults, presetStyle,
//             normalizeSubtitleStyle, normalizeExportSettings, normalizePresetName, newPresetId,
//             builtInPreset, stylesEqual, clampWhole

export const SUBTITLE_SIZES = ["small", "medium", "large"] as const;
export const SUBTITLE_POSITIONS = ["bottom", "middle", "top"] as const;
export const SUBTITLE_BACKGROUNDS = ["outline", "box"] as const;
export type SubtitleSize = (typeof SUBTITLE_SIZES)[number];
export type SubtitlePosition = (typeof SUBTITLE_POSITIONS)[number];
export type SubtitleBackground = (typeof SUBTITLE_BACKGROUNDS)[number];

export interface SubtitleStyle {
  size: SubtitleSize;
  position: SubtitlePosition;
  background: SubtitleBackground;
  /** 12..240; 0 (or less) leaves the height to `size`. */
  font_size: number;
  primary_color: string;
  outline_color: string;
  outline_width: number;
  shadow: number;
  shadow_color: string;
  box_enabled: boolean;
  box_color: string;
  margin_v: number;
  bottom_margin_percent?: number;
  line_spacing: number;
  font_family?: string;
  font_source?: string;
  font_id?: string;
  font_path?: string;
  font_index?: number;
}

export const FONT_FIELDS = ["font_family", "font_source", "font_id", "font_path", "font_index"] as const;
export type FontFieldName = (typeof FONT_FIELDS)[number];
export type StyleWithoutFont = Omit<SubtitleStyle, FontFieldName>;

export const DEFAULT_SUBTITLE_STYLE: Readonly<StyleWithoutFont> = Object.freeze({
  size: "medium",
  position: "bottom",
  background: "outline",
  font_size: 52,
  primary_color: "#FFFFFF",
  outline_color: "#000000",
  outline_width: 2,
  shadow: 0,
  shadow_color: "#000000",
  box_enabled: false,
  box_color: "#000000",
  margin_v: 64,
  bottom_margin_percent: 6,
  line_spacing: 0,
});

/** Ranges of the numeric style fields. */
export const STYLE_LIMITS = {
  font_size: [12, 240],
  outline_width: [0, 12],
  shadow: [0, 12],
  margin_v: [0, 240],
  bottom_margin_percent: [0, 50],
  line_spacing: [-20, 80],
} as const;

// The export vocabularies the back end's burn-in options accept (a test compares them with its
// lists); the first entry of each is its default.
export const CONTAINERS = ["mp4", "mov", "mkv"] as const;
export const VIDEO_CODECS = ["h264", "h265"] as const;
export const QUALITY_MODES = ["balanced", "quality", "small", "custom"] as const;
export const ENCODER_PRESETS = ["veryfast", "medium"] as const;
export const AUDIO_MODES = ["copy", "aac"] as const;
// The back end writes any other bitrate as the first.
export const AUDIO_BITRATES = ["192k", "128k", "256k"] as const;

export interface ExportSettings {
  container: (typeof CONTAINERS)[number];
  videoCodec: (typeof VIDEO_CODECS)[number];
  qualityMode: (typeof QUALITY_MODES)[number];
  crf: number;
  encoderPreset: (typeof ENCODER_PRESETS)[number];
  audioMode: (typeof AUDIO_MODES)[number];
  audioBitrate: (typeof AUDIO_BITRATES)[number];
}

export const DEFAULT_EXPORT_SETTINGS: Readonly<ExportSettings> = Object.freeze({
  container: "mp4",
  videoCodec: "h264",
  qualityMode: "balanced",
  crf: 23,
  encoderPreset: "veryfast",
  audioMode: "copy",
  audioBitrate: "192k",
});

export interface FontPreference {
  font_id: string;
  font_path: string;
  font_index: number;
  font_family: string;
  postscript_name?: string;
  display_name: string;
  updated_at: string;
}

export interface StylePreset {
  id: string;
  name: string;
  style: StyleWithoutFont;
  created_at: string;
  updated_at: string;
}

export const DEFAULT_PRESET_ID = "tarnwick-default-cjk";
export const DEFAULT_PRESET_NAME = "Default";
export const CUSTOM_PRESET_NAME = "Custom Style";
export const PRESET_NAME_MAX = 30;

const isRecord = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === "object" && !Array.isArray(value);

/** "#RRGGBB" kept, "#AARRGGBB" loses its alpha, anything else becomes the fallback. */
export function normalizeColor(value: unknown, fallback: string): string {
  if (typeof value !== "string") return fallback;
  const text = value.trim();
  if (/^#[0-9a-fA-F]{6}$/.test(text)) return text;
  if (/^#[0-9a-fA-F]{8}$/.test(text)) return `#${text.slice(3)}`;
  return fallback;
}

export function withoutFontFields<T extends object>(style: T): Omit<T, FontFieldName> {
  const out: Record<string, unknown> = { ...(style as Record<string, unknown>) };
  for (const field of FONT_FIELDS) delete out[field];
  return out as Omit<T, FontFieldName>;
}

/** The defaults with the given fields laid over them, font fields dropped. */
export function styleOverDefaults(style: unknown): StyleWithoutFont {
  return withoutFontFields({ ...DEFAULT_SUBTITLE_STYLE, ...(isRecord(style) ? style : {}) }) as StyleWithoutFont;
}

/** A preset's style: over the defaults, box and shadow colours normalised, no font fields. */
export function presetStyle(style: unknown): StyleWithoutFont {
  const base = styleOverDefaults(style);
  return {
    ...base,
    box_color: normalizeColor(base.box_color, "#000000"),
    shadow_color: normalizeColor(base.shadow_color, "#000000"),
  };
}

/** Rounds and clamps a finite number; anything else gives the fallback. */
export function clampWhole(value: unknown, min: number, max: number, fallback: number): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return fallback;
  return Math.min(max, Math.max(min, Math.round(value)));
}

function oneOf<T extends string>(value: unknown, allowed: readonly T[], fallback: T): T {
  return typeof value === "string" && (allowed as readonly string[]).includes(value) ? (value as T) : fallback;
}

/**
 * Brings a stored or edited style back into the ranges the back end decodes: numbers whole and
 * clamped, colours "#RRGGBB", enumerations known. Valid values pass unchanged; font fields of the
 * right type are kept.
 */
export function normalizeSubtitleStyle<T extends Partial<SubtitleStyle>>(style: T): T & StyleWithoutFont {
  const d = DEFAULT_SUBTITLE_STYLE;
  const s = style as Record<string, unknown>;
  const fontSize =
    typeof s.font_size === "number" && Number.isFinite(s.font_size) && Math.round(s.font_size) <= 0
      ? 0
      : clampWhole(s.font_size, 12, 240, d.font_size);
  const out: Record<string, unknown> = {
    ...s,
    size: oneOf(s.size, ["small", "medium", "large"], d.size),
    position: oneOf(s.position, ["bottom", "middle", "top"], d.position),
    background: oneOf(s.background, ["outline", "box"], d.background),
    font_size: fontSize,
    primary_color: normalizeColor(s.primary_color, "#FFFFFF"),
    outline_color: normalizeColor(s.outline_color, "#000000"),
    outline_width: clampWhole(s.outline_width, 0, 12, d.outline_width),
    shadow: clampWhole(s.shadow, 0, 12, d.shadow),
    shadow_color: normalizeColor(s.shadow_color, "#000000"),
    box_enabled: typeof s.box_enabled === "boolean" ? s.box_enabled : d.box_enabled,
    box_color: normalizeColor(s.box_color, "#000000"),
    margin_v: clampWhole(s.margin_v, 0, 240, d.margin_v),
    line_spacing: clampWhole(s.line_spacing, -20, 80, d.line_spacing),
  };
  if (s.bottom_margin_percent === undefined) delete out.bottom_margin_percent;
  else out.bottom_margin_percent = clampWhole(s.bottom_margin_percent, 0, 50, d.bottom_margin_percent ?? 6);
  for (const field of ["font_family", "font_source", "font_id", "font_path"] as const) {
    if (field in out && typeof out[field] !== "string") delete out[field];
  }
  if ("font_index" in out && !(typeof out.font_index === "number" && Number.isInteger(out.font_index) && out.font_index >= 0)) {
    delete out.font_index;
  }
  return out as T & StyleWithoutFont;
}

/** Each field judged by itself; unknown values take their defaults. */
export function normalizeExportSettings(value: unknown): ExportSettings {
  const s = isRecord(value) ? value : {};
  return {
    container: oneOf(s.container, CONTAINERS.slice(1), CONTAINERS[0]),
    videoCodec: oneOf(s.videoCodec, VIDEO_CODECS.slice(1), VIDEO_CODECS[0]),
    qualityMode: oneOf(s.qualityMode, QUALITY_MODES.slice(1), QUALITY_MODES[0]),
    crf: clampWhole(s.crf, 18, 30, 23),
    encoderPreset: oneOf(s.encoderPreset, ENCODER_PRESETS.slice(1), ENCODER_PRESETS[0]),
    audioMode: oneOf(s.audioMode, AUDIO_MODES.slice(1), AUDIO_MODES[0]),
    audioBitrate: oneOf(s.audioBitrate, AUDIO_BITRATES.slice(1), AUDIO_BITRATES[0]),
  };
}

/** Trimmed, the fallback when blank, cut to 30 code points. */
export function normalizePresetName(name: unknown, fallback: string = CUSTOM_PRESET_NAME): string {
  const trimmed = typeof name === "string" ? name.trim() : "";
  const chosen = trimmed === "" ? fallback : trimmed;
  return Array.from(chosen).slice(0, PRESET_NAME_MAX).join("");
}

export function newPresetId(): string {
  const c = (globalThis as { crypto?: Crypto }).crypto;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  const random = Math.floor(Math.random() * 0x100000000)
    .toString(16)
    .padStart(8, "0");
  return `preset-${Date.now()}-${random}`;
}

export function builtInPreset(now: string = new Date().toISOString()): StylePreset {
  return {
    id: DEFAULT_PRESET_ID,
    name: DEFAULT_PRESET_NAME,
    style: styleOverDefaults({}),
    created_at: now,
    updated_at: now,
  };
}

/** Field-by-field equality of two styles, font fields ignored. */
export function stylesEqual(a: Partial<SubtitleStyle>, b: Partial<SubtitleStyle>): boolean {
  const left = withoutFontFields(a) as Record<string, unknown>;
  const right = withoutFontFields(b) as Record<string, unknown>;
  const keys = new Set([...Object.keys(left), ...Object.keys(right)]);
  for (const key of keys) if (left[key] !== right[key]) return false;
  return true;
}
