// The ASS script the live preview draws: the same template, clamps, colours and times as the
// back end's burn-in writer, so the preview shows what the burn will produce. Unlike the writer
// it takes numbers as the editor holds them (possibly fractional or not finite) and rounds them.

export interface PreviewCue {
  start: number;
  end: number;
  text: string;
}

/** The style fields the script reads; the editor's record may carry more. */
export interface PreviewStyle {
  size?: unknown;
  position?: unknown;
  background?: unknown;
  font_family?: unknown;
  font_size?: unknown;
  primary_color?: unknown;
  outline_color?: unknown;
  outline_width?: unknown;
  shadow?: unknown;
  shadow_color?: unknown;
  box_enabled?: unknown;
  box_color?: unknown;
  margin_v?: unknown;
  bottom_margin_percent?: unknown;
  line_spacing?: unknown;
}

const finiteOr = (value: unknown, fallback: number): number =>
  typeof value === "number" && Number.isFinite(value) ? value : fallback;

const clamp = (value: unknown, min: number, max: number, fallback: number): number =>
  Math.min(max, Math.max(min, finiteOr(value, fallback)));

const HEX = /^[0-9a-fA-F]+$/;

function colourDigits(value: unknown): string | null {
  if (typeof value !== "string") return null;
  let text = value.trim();
  if (text.startsWith("#")) text = text.slice(1);
  return (text.length === 6 || text.length === 8) && HEX.test(text) ? text.toUpperCase() : null;
}

/** "#RRGGBB" or "#AARRGGBB" as "&HAABBGGRR"; anything else is the fallback. */
export function assColour(value: unknown, fallback: string): string {
  const d = colourDigits(value);
  if (!d) return fallback;
  const [a, rgb] = d.length === 8 ? [d.slice(0, 2), d.slice(2)] : ["00", d];
  return `&H${a}${rgb.slice(4, 6)}${rgb.slice(2, 4)}${rgb.slice(0, 2)}`;
}

/** The same colour with its alpha dropped (opaque), or opaque black. */
export function opaqueAssColour(value: unknown): string {
  const d = colourDigits(value);
  if (!d) return "&H00000000";
  const rgb = d.slice(-6);
  return `&H00${rgb.slice(4, 6)}${rgb.slice(2, 4)}${rgb.slice(0, 2)}`;
}

/** "H:MM:SS.cc"; negative or not finite times are 0. */
export function assTime(seconds: number): string {
  const cs = Math.round(Math.max(0, finiteOr(seconds, 0)) * 100);
  const two = (n: number) => String(n).padStart(2, "0");
  const h = Math.floor(cs / 360000);
  const m = Math.floor((cs % 360000) / 6000);
  const s = Math.floor((cs % 6000) / 100);
  return `${h}:${two(m)}:${two(s)}.${two(cs % 100)}`;
}

const NAMED_COLOURS = new Map<string, string>(Object.entries({
  white: "FFFFFF", black: "000000", red: "FF0000", lime: "00FF00", blue: "0000FF", yellow: "FFFF00",
  cyan: "00FFFF", aqua: "00FFFF", magenta: "FF00FF", fuchsia: "FF00FF", silver: "C0C0C0", gray: "808080",
  maroon: "800000", olive: "808000", green: "008000", purple: "800080", teal: "008080", navy: "000080",
}));

const ENTITIES: readonly [string, string][] = [
  ["&amp;", "&"], ["&lt;", "<"], ["&gt;", ">"], ["&quot;", '"'], ["&apos;", "'"], ["&nbsp;", "\\h"],
];

// "&#39;" or "&#x27;": a character that may stand in text (no NUL, surrogate or value past
// U+10FFFF), written as a Dialogue text holds it.
function numericReference(text: string): { text: string; length: number } | null {
  const m = /^&#(?:[xX]([0-9A-Fa-f]{1,8})|([0-9]{1,8}));/.exec(text);
  if (!m) return null;
  const value = m[1] !== undefined ? parseInt(m[1], 16) : parseInt(m[2] ?? "", 10);
  if (value === 0 || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return null;
  const special: Record<number, string> = { 0x7b: "(", 0x7d: ")", 0x0a: "\\N", 0x0d: "", 0xa0: "\\h" };
  return { text: special[value] ?? String.fromCodePoint(value), length: m[0].length };
}

// A tag: "<", optional "/", a name (letter, then letters, digits, ".", "_", "-") with
// attributes after a blank, or a karaoke time of digits, ":" and "." alone; then ">".
const TAG = /^<(\/?)(?:([A-Za-z][A-Za-z0-9._-]*)(?:[ \t]([^<>\r\n]*))?|([0-9][0-9:.]*))>/;

/** A markup colour ("#RRGGBB", "RRGGBB" or an HTML name) as "&HBBGGRR&", else null. */
export function markupColour(value: string): string | null {
  const named = NAMED_COLOURS.get(value.replace(/[A-Z]/g, (l) => l.toLowerCase()));
  const hex = named ?? (value.startsWith("#") ? value.slice(1) : value);
  if (!/^[0-9a-fA-F]{6}$/.test(hex)) return null;
  const d = hex.toUpperCase();
  return `&H${d.slice(4, 6)}${d.slice(2, 4)}${d.slice(0, 2)}&`;
}

function colourAttribute(attributes: string): string | null {
  const m = /(?:^|[ \t])color[ \t]*=[ \t]*(?:"([^"]*)"|'([^']*)'|([^ \t"']*))/i.exec(attributes);
  if (!m) return null;
  return m[1] ?? m[2] ?? m[3] ?? null;
}

// Markup as libass draws it: <i>, <b>, <u>, <s> and <font color> become overrides, other
// tags go and their text stays, entities and numeric references are decoded, an override block "{\...}" stays one;
// any other brace is drawn as a parenthesis; line feeds become hard breaks.
export function dialogueText(text: string): string {
  let out = "";
  const fonts: (string | null)[] = [];
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === "<") {
      const m = TAG.exec(text.slice(i));
      if (m && !(m[1] && m[4])) {
        const name = (m[2] ?? "").toLowerCase();
        const closing = m[1] === "/";
        if (["i", "b", "u", "s"].includes(name)) {
          out += `{\\${name}${closing ? 0 : 1}}`;
        } else if (name === "font" && !closing) {
          const value = colourAttribute(m[3] ?? "");
          const colour = value === null ? null : markupColour(value);
          if (colour) out += `{\\c${colour}}`;
          fonts.push(colour);
        } else if (name === "font" && fonts.length > 0) {
          if (fonts.pop()) {
            const outer = [...fonts].reverse().find((f) => f !== null);
            out += outer ? `{\\c${outer}}` : "{\\c}";
          }
        }
        i += m[0].length;
        continue;
      }
    } else if (c === "&") {
      const entity = ENTITIES.find(([e]) => text.startsWith(e, i));
      if (entity) {
        out += entity[1];
        i += entity[0].length;
        continue;
      }
      const ref = numericReference(text.slice(i));
      if (ref) {
        out += ref.text;
        i += ref.length;
        continue;
      }
    } else if (c === "{") {
      const m = /^\{\\[^{}\r\n]*\}/.exec(text.slice(i));
      if (m) {
        out += m[0];
        i += m[0].length;
        continue;
      }
    }
    if (c === "\n") out += "\\N";
    else if (c === "{") out += "(";
    else if (c === "}") out += ")";
    else if (c !== "\r") out += c;
    i += 1;
  }
  return out;
}

function fontname(value: unknown): string {
  return typeof value === "string" ? value.replace(/[,\r\n]/g, " ").trim() : "";
}

// A family with a comma cannot stand in the style line; an override names it on every line.
function fontOverride(value: unknown): string {
  if (typeof value !== "string") return "";
  const family = value.replace(/[\r\n]/g, " ").trim();
  return family.includes(",") && !/[{}\\]/.test(family) ? `{\\fn${family}}` : "";
}

function fontsize(style: PreviewStyle): number {
  if (finiteOr(style.font_size, 0) > 0) return Math.round(clamp(style.font_size, 12, 240, 52));
  if (style.size === "small") return 42;
  if (style.size === "large") return 64;
  return 52;
}

function placement(style: PreviewStyle, playResY: number): { alignment: number; marginV: number } {
  if (style.bottom_margin_percent !== undefined && style.bottom_margin_percent !== null) {
    const percent = clamp(style.bottom_margin_percent, 0, 50, 6);
    return { alignment: 2, marginV: Math.max(0, Math.round((playResY * percent) / 100)) };
  }
  const marginV = Math.round(clamp(style.margin_v, 0, 240, 64));
  if (style.position === "middle") return { alignment: 5, marginV: 0 };
  if (style.position === "top") return { alignment: 8, marginV };
  return { alignment: 2, marginV };
}

function build(cues: readonly PreviewCue[], style: PreviewStyle, width?: number | null, height?: number | null): string {
  const playResX = finiteOr(width, 0) > 0 ? Math.round(width as number) : 1920;
  const playResY = finiteOr(height, 0) > 0 ? Math.round(height as number) : 1080;
  const box = style.box_enabled === true || style.background === "box";
  const primary = assColour(style.primary_color, "&H00FFFFFF");
  const outlineColour = box ? opaqueAssColour(style.box_color) : assColour(style.outline_color, "&H00000000");
  const back = assColour(style.shadow_color, "&H00000000");
  const outline = box ? 1 : Math.round(clamp(style.outline_width, 0, 12, 2));
  const shadow = Math.round(clamp(style.shadow, 0, 12, 0));
  const spacing = Math.round(clamp(style.line_spacing, -20, 80, 0));
  const { alignment, marginV } = placement(style, playResY);
  const font = fontOverride(style.font_family);
  const values = [
    fontname(style.font_family), fontsize(style), primary, primary, outlineColour, back,
    0, 0, 0, 0, 100, 100, spacing, 0, box ? 3 : 1, outline, shadow, alignment, 60, 60, marginV, 1,
  ];
  const lines = [
    "[Script Info]",
    "ScriptType: v4.00+",
    "WrapStyle: 0",
    "ScaledBorderAndShadow: yes",
    `PlayResX: ${playResX}`,
    `PlayResY: ${playResY}`,
    "",
    "[V4+ Styles]",
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding",
    `Style: Default,${values.join(",")}`,
    "",
    "[Events]",
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text",
    ...cues.map((c) => `Dialogue: 0,${assTime(c.start)},${assTime(c.end)},Default,,0,0,0,,${font}${dialogueText(c.text)}`),
  ];
  return lines.map((l) => `${l}\n`).join("");
}

export const AssPreviewBuilder = { build };
