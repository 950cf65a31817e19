// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  DEFAULT_SUBTITLE_STYLE,
  newPresetId,
  normalizeColor,
  normalizeExportSettings,
  normalizeSubtitleStyle,
  type SubtitleStyle,
} from "./records";

const PRESETS_KEY = "subtitle-burn-style-presets";
const SETTINGS_KEY = "subtitle-burn-settings";

async function freshStores(seed: Record<string, string> = {}) {
  localStorage.clear();
  for (const [key, value] of Object.entries(seed)) localStorage.setItem(key, value);
  vi.resetModules();
  const stores = await import("./store");
  return { presets: stores.useStylePresetStore, settings: stores.useBurnSettingsStore, stores };
}

const stored = (state: unknown, version: unknown = 1) => JSON.stringify({ state, version });
const preset = (id: string, name: string, style: Partial<SubtitleStyle> = {}) => ({
  id,
  name,
  style,
  created_at: "2026-01-01T00:00:00.000Z",
  updated_at: "2026-01-01T00:00:00.000Z",
});

beforeEach(() => vi.spyOn(console, "warn").mockImplementation(() => {}));
afterEach(() => vi.restoreAllMocks());

describe("records", () => {
  it("normalises colours: six digits kept, eight lose the alpha, anything else falls back", () => {
    expect(normalizeColor(" #a1B2c3 ", "#000000")).toBe("#a1B2c3");
    expect(normalizeColor("#80FF0000", "#000000")).toBe("#FF0000");
    expect(normalizeColor("blue", "#000000")).toBe("#000000");
    expect(normalizeColor(undefined, "#FFFFFF")).toBe("#FFFFFF");
  });

  it("normalises each export field by itself", () => {
    expect(normalizeExportSettings({ container: "avi", crf: 23.6, audioBitrate: "320k", videoCodec: "h265" })).toEqual({
      container: "mp4",
      videoCodec: "h265",
      qualityMode: "balanced",
      crf: 24,
      encoderPreset: "veryfast",
      audioMode: "copy",
      audioBitrate: "192k",
    });
    expect(normalizeExportSettings({ crf: 5 }).crf).toBe(18);
    expect(normalizeExportSettings({ crf: "20" }).crf).toBe(23);
  });

  it("brings stale style values back into range and leaves valid ones alone", () => {
    const stale = {
      ...DEFAULT_SUBTITLE_STYLE,
      font_size: 300,
      outline_width: -1,
      shadow: 2.6,
      primary_color: "red",
      position: "left",
      size: "huge",
      background: "none",
      margin_v: Number.NaN,
      line_spacing: 99,
      bottom_margin_percent: 70,
      outline_color: "#80112233",
    } as unknown as SubtitleStyle;
    expect(normalizeSubtitleStyle(stale)).toEqual({
      ...DEFAULT_SUBTITLE_STYLE,
      font_size: 240,
      outline_width: 0,
      shadow: 3,
      primary_color: "#FFFFFF",
      position: "bottom",
      size: "medium",
      background: "outline",
      margin_v: 64,
      line_spacing: 80,
      bottom_margin_percent: 50,
      outline_color: "#112233",
    });
    const valid = { ...DEFAULT_SUBTITLE_STYLE, font_size: 0, font_family: "DejaVu Sans", font_index: 1 };
    expect(normalizeSubtitleStyle(valid)).toEqual(valid);
    const noMargin: Partial<SubtitleStyle> = { ...DEFAULT_SUBTITLE_STYLE };
    delete noMargin.bottom_margin_percent;
    expect(normalizeSubtitleStyle(noMargin)).not.toHaveProperty("bottom_margin_percent");
  });

  it("makes a fallback preset id without a platform UUID", () => {
    vi.stubGlobal("crypto", {});
    try {
      expect(newPresetId()).toMatch(/^preset-\d+-[0-9a-f]+$/);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe("loading the stores", () => {
  it("starts with the built-in preset selected and the default style", async () => {
    const { presets, settings } = await freshStores();
    const state = presets.getState();
    expect(state.presets.map((p) => [p.id, p.name])).toEqual([["tarnwick-default-cjk", "Default"]]);
    expect(state.selectedPresetId).toBe("tarnwick-default-cjk");
    expect(settings.getState().style).toEqual({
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
    expect(settings.getState().fontPreference).toBeUndefined();
  });

  it.each([
    ["an empty list", stored({ presets: [], selectedPresetId: "x" })],
    ["another version", stored({ presets: [preset("a", "Mine")], selectedPresetId: "a" }, 2)],
  ])("replaces %s with the built-in preset", async (_name, item) => {
    const { presets } = await freshStores({ [PRESETS_KEY]: item });
    expect(presets.getState().presets.map((p) => p.id)).toEqual(["tarnwick-default-cjk"]);
  });

  it("mends names, colours, stale values and the selection of stored presets", async () => {
    const { presets } = await freshStores({
      [PRESETS_KEY]: stored({
        presets: [
          { ...preset("tarnwick-default-cjk", "清晰白字", { box_color: "#80FF0000" }), is_default: true },
          preset("b", "清晰白字", { box_color: "blue", font_size: 300, font_family: "Old", shadow: 2.6 }),
          preset("c", "   "),
        ],
        selectedPresetId: "gone",
      }),
    });
    const [a, b, c] = presets.getState().presets;
    expect(a).not.toHaveProperty("is_default");
    expect([a.name, b.name, c.name]).toEqual(["Default", "清晰白字", "Default"]);
    expect(a.style.box_color).toBe("#FF0000");
    expect(b.style).toMatchObject({ box_color: "#000000", font_size: 240, shadow: 3 });
    expect(b.style).not.toHaveProperty("font_family");
    expect(presets.getState().selectedPresetId).toBe("tarnwick-default-cjk");
  });

  it("loads burn settings: font fields dropped, stale values mended, export settings normalised", async () => {
    const { settings } = await freshStores({
      [SETTINGS_KEY]: stored({
        style: { font_family: "X", font_path: "/x.ttf", outline_width: -1, primary_color: "red", position: "left" },
        exportSettings: { container: "avi", crf: 23.6, audioBitrate: "320k" },
      }),
    });
    const { style, exportSettings, fontPreference } = settings.getState();
    expect(style).not.toHaveProperty("font_family");
    expect(style).not.toHaveProperty("font_path");
    expect(style).toMatchObject({ outline_width: 0, primary_color: "#FFFFFF", position: "bottom" });
    expect(exportSettings).toMatchObject({ container: "mp4", crf: 24, audioBitrate: "192k", qualityMode: "balanced" });
    expect(fontPreference).toBeUndefined();
  });

  it("uses an item without a numeric version as it is", async () => {
    const { presets } = await freshStores({
      [PRESETS_KEY]: JSON.stringify({ state: { presets: [preset("a", "Mine")], selectedPresetId: "a" } }),
    });
    expect(presets.getState().presets.map((p) => p.name)).toEqual(["Mine"]);
  });

  it("takes the default export settings when the item has none", async () => {
    const { settings } = await freshStores({ [SETTINGS_KEY]: stored({ style: {} }) });
    expect(settings.getState().exportSettings).toEqual(normalizeExportSettings({}));
  });

  it("leaves text that is not JSON alone until the next change overwrites it", async () => {
    const { presets, settings } = await freshStores({
      [PRESETS_KEY]: stored({ presets: [preset("p", "Pick", { font_size: 80 })], selectedPresetId: "p" }),
      [SETTINGS_KEY]: "{broken",
    });
    // The initial style is the selected preset's, since the corrupt item is not read.
    expect(settings.getState().style.font_size).toBe(80);
    expect(presets.getState().selectedPresetId).toBe("p");
    expect(localStorage.getItem(SETTINGS_KEY)).toBe("{broken");
    settings.getState().updateStyle({ shadow: 4 });
    expect(JSON.parse(localStorage.getItem(SETTINGS_KEY)!)).toMatchObject({ version: 1, state: { style: { shadow: 4 } } });
  });
});

describe("preset operations", () => {
  it("creates presets with trimmed or fallback names, appends and selects them", async () => {
    const { presets } = await freshStores();
    const made = presets.getState().createPreset("  Big  ", { font_size: 90, box_color: "#80ABCDEF", font_id: "f" });
    expect(made.name).toBe("Big");
    expect(made.style).toMatchObject({ font_size: 90, box_color: "#ABCDEF" });
    expect(made.style).not.toHaveProperty("font_id");
    expect(presets.getState().selectedPresetId).toBe(made.id);
    expect(presets.getState().createPreset("   ", {}).name).toBe("Custom Style");
    expect(JSON.parse(localStorage.getItem(PRESETS_KEY)!).state.presets).toHaveLength(3);
  });

  it("duplicates with ' Copy' appended, cut to 30 characters", async () => {
    const { presets } = await freshStores();
    const copy = presets.getState().duplicatePreset("tarnwick-default-cjk")!;
    expect(copy.name).toBe("Default Copy");
    expect(presets.getState().duplicatePreset(copy.id)!.name).toBe("Default Copy Copy");
    const long = presets.getState().createPreset("x".repeat(28), {});
    expect(presets.getState().duplicatePreset(long.id)!.name).toBe(`${"x".repeat(28)} C`);
    expect(presets.getState().duplicatePreset("nope")).toBeUndefined();
  });

  it("updates one preset, keeping the old name for a blank one", async () => {
    const { presets } = await freshStores();
    const other = presets.getState().createPreset("Other", {});
    presets.getState().updatePreset("tarnwick-default-cjk", { name: "  ", style: { shadow: 5 } });
    const [first, second] = presets.getState().presets;
    expect(first.name).toBe("Default");
    expect(first.style.shadow).toBe(5);
    expect(second).toEqual(other);
  });

  it("refuses to delete the only or an unknown preset, and reselects the first after deleting the selected", async () => {
    const { presets } = await freshStores();
    presets.getState().deletePreset("tarnwick-default-cjk");
    presets.getState().deletePreset("nope");
    expect(presets.getState().presets).toHaveLength(1);
    presets.getState().createPreset("B", {});
    const c = presets.getState().createPreset("C", {});
    presets.getState().deletePreset(c.id);
    expect(presets.getState().presets.map((p) => p.name)).toEqual(["Default", "B"]);
    expect(presets.getState().selectedPresetId).toBe("tarnwick-default-cjk");
    presets.getState().setSelectedPreset("unknown");
    expect(presets.getState().selectedPresetId).toBe("tarnwick-default-cjk");
  });
});

describe("burn-in sources", () => {
  it("hand the AI subtitles store normalised settings and the style with a usable font", async () => {
    const font = { id: "f1", family: "DejaVu Sans", display_name: "DejaVu Sans", source: "system", path: "/f.ttf", font_index: 0, search_names: [] };
    vi.resetModules();
    vi.doMock("../../bridge/fonts", () => ({ loadBurnFontsCached: async () => [font], hasCachedBurnFonts: () => true }));
    try {
      localStorage.clear();
      const stores = await import("./store");
      stores.useBurnSettingsStore.getState().updateStyle({ font_size: 300 });
      stores.useBurnSettingsStore.getState().updateExportSettings({ container: "mkv" });
      const read = stores.burnInSources.exportSettings();
      expect(read.container).toBe("mkv");
      expect(read.style.font_size).toBe(240);
      const styled = await stores.burnInSources.applyBurnFont({ ...read.style, shadow: 40 });
      expect(styled).toMatchObject({ font_id: "f1", font_path: "/f.ttf", font_family: "DejaVu Sans", font_source: "system", shadow: 12 });
    } finally {
      vi.doUnmock("../../bridge/fonts");
    }
  });
});
