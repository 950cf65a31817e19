import { describe, expect, it, vi } from "vitest";
import { screenBurnInOptions, type BurnInSources } from "../../../stores/aiSubtitles/request";
import { DEFAULT_EXPORT_SETTINGS, DEFAULT_SUBTITLE_STYLE, type ExportSettings, type SubtitleStyle } from "../../../stores/burnSettings/records";
import { burnRequest } from "./request";
import { formatClock, nameParts, pointInside, seekStep, sortPaths } from "./rules";

const font = { font_family: "DejaVu Sans", font_source: "system", font_id: "f1", font_path: "/f/DejaVuSans.ttf", font_index: 0 };
const style = { ...DEFAULT_SUBTITLE_STYLE, ...font } as SubtitleStyle;

function sources(stored: Partial<ExportSettings> = {}): BurnInSources {
  return {
    exportSettings: () => ({ ...DEFAULT_EXPORT_SETTINGS, ...stored, style: { ...DEFAULT_SUBTITLE_STYLE } }),
    applyBurnFont: vi.fn(() => Promise.reject(new Error("the screen's style already names its font"))),
  };
}

async function options(exportSettings: Partial<ExportSettings>, extra: { outputDir?: string; crf?: unknown } = {}) {
  const x = { ...DEFAULT_EXPORT_SETTINGS, ...exportSettings };
  const req = { ...burnRequest({ subtitlePath: "/m/a.srt", outputDir: extra.outputDir ?? "", style, exportSettings: x, overrideAss: false }) };
  if ("crf" in extra) req.crf = extra.crf;
  return screenBurnInOptions(req, sources({ crf: 25 }));
}

describe("burn-in request from the screen", () => {
  it.each([
    ["custom", {}, { quality: "balanced", quality_mode: "custom", crf: 23 }],
    ["small", {}, { quality: "small", quality_mode: "small", crf: 23 }],
    ["quality", {}, { quality: "quality", quality_mode: "quality", crf: 23 }],
    ["balanced", { crf: 17.4 }, { quality: "balanced", quality_mode: "balanced", crf: 18 }],
    ["custom", { crf: "x" }, { quality: "balanced", quality_mode: "custom", crf: 25 }],
    ["balanced", { crf: "x" }, { quality: "balanced", quality_mode: "balanced", crf: undefined }],
  ] as const)("quality mode %s with %o", async (qualityMode, extra, expected) => {
    const o = await options({ qualityMode }, extra);
    expect({ quality: o.quality, quality_mode: o.quality_mode, crf: o.crf }).toEqual(expected);
  });

  it("sends the whole style with its font, the export fields and no folder unless one is chosen", async () => {
    const o = await options({ container: "mkv", encoderPreset: "medium", audioMode: "aac", audioBitrate: "256k" });
    expect(Object.keys(o.style as object)).toHaveLength(19);
    expect(o).toMatchObject({ container: "mkv", video_codec: "h264", preset: "medium", audio_mode: "aac", audio_bitrate: "256k", style_override_ass: false });
    expect(o).not.toHaveProperty("output_dir");
    expect((await options({}, { outputDir: "/out" })).output_dir).toBe("/out");
  });
});

describe("screen rules", () => {
  it("sorts dropped paths: the last video and the last subtitle win, other kinds are ignored", () => {
    expect(sortPaths(["/a.mp4", "/b.srt", "/c.MKV", "/d.ass", "/e.webm", "/f.txt"])).toEqual({ video: "/e.webm", subtitle: "/d.ass" });
    expect(sortPaths(["/notes.txt"])).toEqual({});
  });

  it("takes a drop point in physical or logical pixels", () => {
    const rect = { left: 100, top: 100, right: 300, bottom: 200 };
    expect(pointInside(rect, { x: 400, y: 300 }, 2)).toBe(true);
    expect(pointInside(rect, { x: 150, y: 150 }, undefined)).toBe(true);
    expect(pointInside(rect, { x: 700, y: 700 }, 2)).toBe(false);
  });

  it("steps 5 s, 10 s from the 6th press and 20 s from the 13th", () => {
    expect([1, 5, 6, 12, 13, 40].map(seekStep)).toEqual([5, 5, 10, 10, 20, 20]);
  });

  it("formats the clock and keeps a long name's tail", () => {
    expect([0, -1, Number.NaN, 59.9, 61, 3600, 3725].map(formatClock)).toEqual(["0:00", "0:00", "0:00", "0:59", "1:01", "1:00:00", "1:02:05"]);
    expect(nameParts("short.srt")).toEqual({ head: "short.srt", tail: "" });
    const long = "a-very-long-subtitle-file-name.srt"; // 34 characters: tail of 12
    expect(nameParts(long).tail).toBe("ile-name.srt");
    expect(nameParts(long).head + nameParts(long).tail).toBe(long);
  });
});
