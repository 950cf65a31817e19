import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { AssPreviewBuilder, assColour, assTime } from "./assPreviewBuilder";

// The same table drives the back end's writer test, so the two scripts stay equal.
const dir = resolve(__dirname, "../../../../../tests/fixtures/ass_preview");
const table = JSON.parse(readFileSync(resolve(dir, "cases.json"), "utf8")) as {
  cases: { name: string; style: Record<string, unknown>; width: number | null; height: number | null; cues: { start: number; end: number; text: string }[] }[];
};

describe("AssPreviewBuilder goldens", () => {
  it.each(table.cases.map((c) => [c.name, c] as const))("%s", (name, c) => {
    expect(AssPreviewBuilder.build(c.cues, c.style, c.width, c.height)).toBe(readFileSync(resolve(dir, `${name}.ass`), "utf8"));
  });
});

describe("AssPreviewBuilder where the editor's values are not whole", () => {
  const styleLine = (script: string) => script.split("\n").find((l) => l.startsWith("Style: "))!.split(",");

  it("rounds fractional sizes and takes fallbacks for values that are not finite", () => {
    const line = styleLine(
      AssPreviewBuilder.build([], { font_size: 40.6, outline_width: Number.NaN, shadow: 2.5, line_spacing: Infinity, bottom_margin_percent: Number.NaN }, 1279.6, 719.5),
    );
    // Fontsize, Spacing, Outline, Shadow, MarginV.
    expect([line[2], line[13], line[16], line[17], line[21]]).toEqual(["41", "0", "2", "3", "43"]);
  });

  it("uses the picture size once known and the defaults while it is not", () => {
    for (const [w, h, expected] of [[0, 0, "1920/1080"], [undefined, 720, "1920/720"], [-5, Number.NaN, "1920/1080"]] as const) {
      const script = AssPreviewBuilder.build([], {}, w, h);
      const x = /PlayResX: (\d+)/.exec(script)![1];
      const y = /PlayResY: (\d+)/.exec(script)![1];
      expect(`${x}/${y}`).toBe(expected);
    }
  });

  it("strips only one leading '#' and keeps colours in capitals", () => {
    expect(assColour("##FFFFFF", "&HFALLBACK")).toBe("&HFALLBACK");
    expect(assColour("abcdef", "x")).toBe("&H00EFCDAB");
  });

  it("writes hours without padding", () => {
    expect(assTime(36000)).toBe("10:00:00.00");
    expect(assTime(Number.NaN)).toBe("0:00:00.00");
  });
});
