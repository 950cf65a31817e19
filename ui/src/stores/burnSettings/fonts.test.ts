// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { SubtitleBurnFont } from "../../bridge/commands";
import {
  candidateFamilies,
  defaultBurnFont,
  ensureFontFace,
  fontFaceFamilyName,
  fontMatchesCandidate,
  languageGroup,
  loadBurnFontState,
  requireBurnFont,
  resolveFontPreference,
  resolveStyleFont,
  searchBurnFonts,
  userLanguageTags,
  visibleBurnFonts,
  fontPreferenceOf,
} from "./fonts";
import { useBurnSettingsStore } from "./store";
import { resetBurnFontsCache } from "../../bridge/fonts";
import { installFakeShell, removeFakeShell } from "../../test/fakeShell";

function font(id: string, fields: Partial<SubtitleBurnFont> = {}): SubtitleBurnFont {
  return {
    id,
    family: id,
    display_name: id,
    source: "system",
    path: `/usr/share/fonts/${id}.ttf`,
    font_index: 0,
    search_names: [],
    ...fields,
  };
}

beforeEach(() => {
  localStorage.clear();
  useBurnSettingsStore.setState({ fontPreference: undefined });
});

describe("default font candidates", () => {
  it.each([
    ["macos", ["zh-tw", "en-us"], ["PingFang HK", "PingFang TC", "Heiti TC", "Hiragino Sans CNS", "Helvetica", "Helvetica Neue"]],
    ["macos", ["ja"], ["Hiragino Sans", "Hiragino Kaku Gothic ProN", "Helvetica", "Helvetica Neue"]],
    ["linux", ["zh-cn"], ["Noto Sans CJK SC", "Source Han Sans SC", "WenQuanYi Micro Hei", "DejaVu Sans", "Liberation Sans", "Arial"]],
    ["linux", [], ["DejaVu Sans", "Liberation Sans", "Arial"]],
    ["linux", ["ko", "ar"], ["Noto Sans CJK KR", "Noto Sans KR", "NanumGothic", "DejaVu Sans", "Noto Sans Arabic", "Arial", "Liberation Sans"]],
  ] as const)("%s with %j", (platform, tags, expected) => {
    expect(candidateFamilies(platform, tags)).toEqual(expected);
  });

  it.each([
    ["zh-Hant-HK", "zh-hant"],
    ["zh_TW", "zh-hant"],
    ["zh", "zh-hans"],
    ["zh-CN", "zh-hans"],
    ["fa-IR", "arabic"],
    ["pt-BR", "latin"],
    ["ja-JP", "ja"],
  ])("groups %s as %s", (tag, group) => {
    expect(languageGroup(tag)).toBe(group);
  });

  it("reads the browser languages, cleaned and without repeats", () => {
    expect(userLanguageTags({ languages: [" en_US", "en-us", "", "ja"], language: "fr" })).toEqual(["en-us", "ja"]);
    expect(userLanguageTags({ languages: [], language: "de_DE" })).toEqual(["de-de"]);
  });

  it("matches a candidate by reduced name only when that name has at least 5 characters", () => {
    expect(fontMatchesCandidate(font("p", { family: "PingFang SC Regular" }), "PingFang SC")).toBe(true);
    expect(fontMatchesCandidate(font("a", { family: "Arial Black" }), "Arial")).toBe(true);
    expect(fontMatchesCandidate(font("m", { family: "Meiryo UI" }), "Mei-r")).toBe(false);
    expect(fontMatchesCandidate(font("m", { family: "Meiryo" }), "meiryo")).toBe(true);
  });

  it("picks the first matching font, else the first font", () => {
    const list = [font("x", { family: "Zed" }), font("d", { family: "DejaVu Sans" })];
    expect(defaultBurnFont(list, "linux", ["en"])).toEqual({ font: list[1], reason: "matched-locale" });
    expect(defaultBurnFont(list, "linux", [])).toEqual({ font: list[1], reason: "platform-fallback" });
    expect(defaultBurnFont([list[0]], "linux", ["en"])).toEqual({ font: list[0], reason: "first-visible" });
    expect(defaultBurnFont([], "linux", ["en"])).toEqual({ reason: "none" });
  });
});

describe("filtering and searching", () => {
  it("hides dotted and PUA system faces, never user fonts", () => {
    const list = [
      font("dot", { family: ".SF NS" }),
      font("pua", { postscript_name: "Foo-PUA-Regular" }),
      font("puax", { family: "PUAX" }),
      font("user", { family: ".Hidden", source: "user" }),
    ];
    expect(visibleBurnFonts(list).map((f) => f.id)).toEqual(["puax", "user"]);
  });

  it("searches names and paths in any case", () => {
    const list = [
      font("a", { path: "/Library/Fonts/A.ttf" }),
      font("b", { search_names: ["Beta Sans"] }),
      font("c", { path: "/home/u/.fonts/c.ttf" }),
    ];
    expect(searchBurnFonts(list, " library/FONTS ").map((f) => f.id)).toEqual(["a"]);
    expect(searchBurnFonts(list, "beta").map((f) => f.id)).toEqual(["b"]);
    expect(searchBurnFonts(list, "")).toHaveLength(3);
  });
});

describe("resolution", () => {
  const list = [
    font("one", { path: "/f/coll.ttc", font_index: 0, family: "Coll" }),
    font("two", { path: "/f/coll.ttc", font_index: 1, family: "Coll Bold", postscript_name: "Coll-Bold" }),
  ];

  it("resolves a style by id, then path and index, then family", () => {
    expect(resolveStyleFont({ font_id: "two" }, list)?.id).toBe("two");
    expect(resolveStyleFont({ font_id: "gone", font_path: "/f/coll.ttc", font_index: 1 }, list)?.id).toBe("two");
    expect(resolveStyleFont({ font_path: "/f/coll.ttc", font_index: 7 }, list)?.id).toBe("one");
    expect(resolveStyleFont({ font_family: "coll bold" }, list)?.id).toBe("two");
    expect(resolveStyleFont({ font_family: "  " }, list)).toBeUndefined();
  });

  it("resolves a preference by id, path and index, PostScript name, then family", () => {
    const pref = { ...fontPreferenceOf(list[1]), font_id: "gone" };
    expect(resolveFontPreference(list, pref)?.id).toBe("two");
    expect(resolveFontPreference(list, { ...pref, font_path: "/x", postscript_name: "Coll-Bold" })?.id).toBe("two");
    expect(resolveFontPreference(list, { ...pref, font_path: "/x", postscript_name: undefined, font_family: "Coll" })?.id).toBe("one");
    expect(resolveFontPreference(list, undefined)).toBeUndefined();
  });

  it("stores the default the first time, and never substitutes for a missing preference", () => {
    const first = loadBurnFontState([font("zed", { family: "Zed" })], "linux", ["en"]);
    expect(first).toMatchObject({ status: "initialized", reason: "first-visible", font: { id: "zed" } });
    expect(useBurnSettingsStore.getState().fontPreference).toMatchObject({ font_id: "zed", font_family: "Zed" });

    const again = loadBurnFontState([font("zed", { family: "Zed" })], "linux", ["en"]);
    expect(again.status).toBe("resolved");

    const gone = loadBurnFontState([font("other", { family: "DejaVu Sans" })], "linux", ["en"]);
    expect(gone.status).toBe("unavailable");
    expect(gone.font).toBeUndefined();
    expect(useBurnSettingsStore.getState().fontPreference?.font_id).toBe("zed");

    useBurnSettingsStore.setState({ fontPreference: undefined });
    expect(loadBurnFontState([font("h", { family: ".Hidden" })], "linux", ["en"]).status).toBe("empty");
  });
});

describe("requireBurnFont", () => {
  afterEach(() => {
    removeFakeShell();
    resetBurnFontsCache();
  });

  it("fails with the font code when no font is usable, else returns the font", async () => {
    installFakeShell((cmd) =>
      cmd === "list_subtitle_burn_fonts" ? { success: true, data: [font("h", { family: ".Hidden" })], error: null } : null,
    );
    await expect(requireBurnFont("linux", ["en"])).rejects.toMatchObject({
      message: "Selected subtitle font is unavailable",
      code: "SUBTITLE_BURN_FONT_UNAVAILABLE",
    });
    removeFakeShell();
    resetBurnFontsCache();
    installFakeShell((cmd) =>
      cmd === "list_subtitle_burn_fonts" ? { success: true, data: [font("d", { family: "DejaVu Sans" })], error: null } : null,
    );
    await expect(requireBurnFont("linux", ["en"])).resolves.toMatchObject({ font: { id: "d" } });
  });
});

describe("font faces", () => {
  it("names faces by a hash of the id", () => {
    expect(fontFaceFamilyName({ id: "a" })).toBe("tarnwick-subtitle-font-2p");
    // Long ids wrap to 32 bits and still give a positive base-36 number.
    expect(fontFaceFamilyName({ id: "x".repeat(50) })).toMatch(/^tarnwick-subtitle-font-[0-9a-z]+$/);
  });

  it("registers a face once, and again when its element went away", () => {
    const f = font('we"ird\\', { path: '/fonts/a"b.ttf' });
    const name = ensureFontFace(f)!;
    ensureFontFace(f);
    const elements = document.head.querySelectorAll(`style[id="subtitle-font-preview-${name}"]`);
    expect(elements).toHaveLength(1);
    expect(elements[0].textContent).toContain(`font-family: "${name}"`);
    expect(elements[0].textContent).toContain("font-display: swap");
    elements[0].remove();
    ensureFontFace(f);
    expect(document.head.querySelectorAll(`style[id="subtitle-font-preview-${name}"]`)).toHaveLength(1);
    expect(ensureFontFace(font("nopath", { path: "" }))).toBeUndefined();
  });
});
