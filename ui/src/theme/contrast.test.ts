// Every text colour the screens use reads at 4.5:1 (WCAG AA) against every surface it sits on,
// in both themes, computed from the tokens of the style sheet itself.

import { readFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const css = readFileSync(resolve(dirname(fileURLToPath(import.meta.url)), "../index.css"), "utf8");

type Rgb = [number, number, number];

function tokens(selector: string): Record<string, string> {
  const at = css.indexOf(`${selector} {`);
  if (at < 0) throw new Error(`no ${selector} block`);
  const body = css.slice(at, css.indexOf("}", at));
  return Object.fromEntries([...body.matchAll(/--([\w-]+):\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()]));
}

function hslToRgb(text: string): Rgb {
  const m = /^(-?[\d.]+)\s+([\d.]+)%\s+([\d.]+)%$/.exec(text);
  if (!m) throw new Error(`not an HSL token: ${text}`);
  const [h, s, l] = [Number(m[1]) / 360, Number(m[2]) / 100, Number(m[3]) / 100];
  const q = l < 0.5 ? l * (1 + s) : l + s - l * s;
  const p = 2 * l - q;
  const channel = (t: number) => {
    const u = t < 0 ? t + 1 : t > 1 ? t - 1 : t;
    if (u < 1 / 6) return p + (q - p) * 6 * u;
    if (u < 1 / 2) return q;
    if (u < 2 / 3) return p + (q - p) * (2 / 3 - u) * 6;
    return p;
  };
  return [channel(h + 1 / 3), channel(h), channel(h - 1 / 3)];
}

const over = (top: Rgb, alpha: number, bottom: Rgb): Rgb => top.map((c, i) => c * alpha + bottom[i] * (1 - alpha)) as Rgb;

function luminance([r, g, b]: Rgb): number {
  const lin = (c: number) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

function contrast(a: Rgb, b: Rgb): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// A surface: a token, or a token tinted at `alpha` over the card (the tinted badges and boxes).
type Surface = string | { tint: string; alpha: number };
const PLAIN: Surface[] = ["background", "card", "popover", "muted", "sidebar"];
const tinted = (token: string): Surface[] => [{ tint: token, alpha: 0.1 }, { tint: token, alpha: 0.15 }];

const PAIRS: { text: string; on: Surface[] }[] = [
  { text: "foreground", on: PLAIN },
  { text: "muted-foreground", on: PLAIN },
  { text: "primary", on: ["background", "card", { tint: "primary", alpha: 0.1 }] },
  { text: "destructive-text", on: ["background", "card", "popover", ...tinted("destructive")] },
  { text: "success-text", on: ["background", "card", "popover", ...tinted("success")] },
  { text: "warning-text", on: ["background", "card", "popover", ...tinted("warning")] },
  { text: "primary-foreground", on: ["primary"] },
  { text: "secondary-foreground", on: ["secondary"] },
  { text: "accent-foreground", on: ["accent"] },
];

const THEMES = { light: tokens(":root"), dark: { ...tokens(":root"), ...tokens(".dark") } };

describe("text contrast", () => {
  it.each(Object.keys(THEMES))("every text colour reads at 4.5:1 on its surfaces in the %s theme", (theme) => {
    const t = THEMES[theme as keyof typeof THEMES];
    const colour = (name: string) => {
      if (!(name in t)) throw new Error(`no token --${name}`);
      return hslToRgb(t[name]);
    };
    const low: string[] = [];
    for (const { text, on } of PAIRS) {
      for (const surface of on) {
        const back = typeof surface === "string" ? colour(surface) : over(colour(surface.tint), surface.alpha, colour("card"));
        const ratio = contrast(colour(text), back);
        const where = typeof surface === "string" ? surface : `${surface.tint}/${surface.alpha * 100}`;
        if (ratio < 4.5) low.push(`${text} on ${where}: ${ratio.toFixed(2)}`);
      }
    }
    expect(low).toEqual([]);
  });

  it.each(Object.keys(THEMES))("the selected segment stands out 3:1 from its track in the %s theme", (theme) => {
    const t = THEMES[theme as keyof typeof THEMES];
    // The track is muted at 60 % over whatever the control sits on.
    for (const under of ["background", "card"]) {
      const track = over(hslToRgb(t.muted), 0.6, hslToRgb(t[under]));
      expect(contrast(hslToRgb(t.primary), track), under).toBeGreaterThanOrEqual(3);
    }
  });

  it("the destructive button's text reads at 4.5:1 on the fill it is given", () => {
    // Light: the derived text shade as the fill; dark: the fill token itself.
    const light = THEMES.light;
    const dark = THEMES.dark;
    expect(contrast(hslToRgb(light["destructive-foreground"]), hslToRgb(light["destructive-text"]))).toBeGreaterThanOrEqual(4.5);
    expect(contrast(hslToRgb(dark["destructive-foreground"]), hslToRgb(dark.destructive))).toBeGreaterThanOrEqual(4.5);
  });
});
