// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createI18n, LANGUAGE_KEY, normalizeDetectedLanguage } from "./index";
import { NAMESPACES, resources } from "./resources";
import { LANGUAGE_CODES } from "./languages";

type Tree = { [k: string]: string | Tree };

function flatten(tree: Tree, prefix = ""): Map<string, string> {
  const out = new Map<string, string>();
  for (const [name, value] of Object.entries(tree)) {
    const key = prefix ? `${prefix}.${name}` : name;
    if (typeof value === "string") out.set(key, value);
    else for (const [k, v] of flatten(value, key)) out.set(k, v);
  }
  return out;
}

const placeholders = (text: string) => [...text.matchAll(/\{\{\s*(\w+)\s*\}\}/g)].map((m) => m[1]).sort();

function preferLanguages(languages: string[]) {
  vi.spyOn(navigator, "languages", "get").mockReturnValue(languages);
  vi.spyOn(navigator, "language", "get").mockReturnValue(languages[0] ?? "");
}

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

describe("language detection", () => {
  it.each([
    [["zh-Hant-HK"], "zh-TW"],
    [["zh-Hans-HK"], "zh-TW"],
    [["zh-SG"], "zh-CN"],
    [["zh"], "zh-CN"],
    [["en-GB"], "en-US"],
    [["pt-PT"], "pt-BR"],
    [["es-MX"], "es-ES"],
    [["fr-CA"], "fr-FR"],
    [["de-DE", "ja"], "ja-JP"],
    [["de-DE"], "en-US"],
    [["<b>ja</b>", "ko"], "ko-KR"],
  ])("a system preferring %j starts in %s and stores it", (languages, expected) => {
    preferLanguages(languages);
    const i18n = createI18n();
    expect(i18n.language).toBe(expected);
    expect(localStorage.getItem(LANGUAGE_KEY)).toBe(expected);
  });

  it.each([
    ["ko-KR", "ko-KR"],
    ["xx", "fr-FR"],
  ])("a stored %s with a French system starts in %s", (stored, expected) => {
    localStorage.setItem(LANGUAGE_KEY, stored);
    preferLanguages(["fr-FR"]);
    expect(createI18n().language).toBe(expected);
  });

  it("a change of language is stored and switches the texts", async () => {
    preferLanguages(["en-US"]);
    const i18n = createI18n();
    expect(i18n.t("taskStatus.queued")).toBe("Queued");
    await i18n.changeLanguage("fr-FR");
    expect(localStorage.getItem(LANGUAGE_KEY)).toBe("fr-FR");
    expect(i18n.t("taskStatus.queued")).toBe("En file d’attente");
    expect(i18n.t("transcription:phases.rendering")).toBe("Incrustation des sous-titres");
  });

  it("fills placeholders as given, falls back to en-US, then to the key", () => {
    preferLanguages(["en-US"]);
    const i18n = createI18n();
    expect(i18n.t("transcription:workspace.fileCount", { count: 1 })).toBe("Files added: 1");
    expect(i18n.t("settings:update.newVersionAvailable", { version: "<b>2</b>" })).toBe("Version v<b>2</b> is available");
    expect(i18n.exists("transcription:errors.codes.TIMEOUT")).toBe(true);
    expect(i18n.exists("transcription:errors.codes.NOPE")).toBe(false);
    expect(i18n.t("common:nothing.here")).toBe("nothing.here");
  });

  it.each([
    ["zh-TW", "zh-TW"],
    ["ZH-mo", "zh-TW"],
    ["id", "id-ID"],
    ["EN", "en-US"],
    ["de-AT", "de-AT"],
  ])("normalizeDetectedLanguage(%s) = %s", (tag, code) => expect(normalizeDetectedLanguage(tag)).toBe(code));
});

describe("translation tables", () => {
  const en = Object.fromEntries(NAMESPACES.map((ns) => [ns, flatten(resources["en-US"][ns])]));

  it("en-US holds the expected number of keys per namespace", () => {
    expect(Object.fromEntries(NAMESPACES.map((ns) => [ns, en[ns].size]))).toEqual({
      common: 43,
      settings: 82,
      transcription: 300,
      errors: 34,
    });
  });

  it.each(LANGUAGE_CODES.filter((c) => c !== "en-US"))("%s holds exactly en-US's keys and placeholders, no empty text", (code) => {
    for (const ns of NAMESPACES) {
      const table = flatten(resources[code][ns]);
      expect([...table.keys()].sort(), `${code}/${ns}`).toEqual([...en[ns].keys()].sort());
      for (const [key, text] of table) {
        expect(text.trim(), `${code}/${ns}:${key}`).not.toBe("");
        expect(placeholders(text), `${code}/${ns}:${key}`).toEqual(placeholders(en[ns].get(key)!));
      }
    }
  });

  it.each([
    ["models.openaiWhisper.description", "Stable general default"],
    ["models.groqLargeV3Turbo.description", "Speed-first, faster draft"],
    ["models.groqLargeV3.description", "Accuracy-first, better on complex audio"],
    ["subtaskTypes.refine", "Subtitle Refinement"],
    ["tabs.burn", "Burn"],
    ["actions.revealInFolder", "Reveal in Folder"],
    ["taskDetail.description", "View task files, step status, and output actions."],
    ["taskDetail.processingProgress", "Processing Progress"],
  ])("en-US transcription:%s reads %j", (key, text) => {
    expect(en.transcription.get(key)).toBe(text);
  });

  it("names the product as Tarnwick in every language", () => {
    for (const code of LANGUAGE_CODES) {
      expect(flatten(resources[code].settings).get("apiKeys.securityNote")).toContain("Tarnwick");
    }
  });

  it("no text becomes markup: no raw HTML insertion and no markup in translated components", () => {
    const sources = import.meta.glob(["../**/*.tsx", "!../**/*.test.tsx"], { query: "?raw", import: "default", eager: true }) as Record<
      string,
      string
    >;
    for (const [file, text] of Object.entries(sources)) {
      expect(text.includes("dangerouslySetInnerHTML"), file).toBe(false);
      expect(/<Trans[\s>]/.test(text), file).toBe(false);
    }
  });

  it("every literal key the code uses exists", () => {
    const sources = import.meta.glob(["../**/*.{ts,tsx}", "!../**/*.test.{ts,tsx}", "!../test/**"], {
      query: "?raw",
      import: "default",
      eager: true,
    }) as Record<string, string>;
    const used = new Set<string>();
    for (const text of Object.values(sources)) {
      // A bare key belongs to the namespace the file's screen asks for (common by default).
      const ns = /useTranslation\(\s*"([^"]+)"/.exec(text)?.[1] ?? "common";
      const add = (key: string) => used.add(key.includes(":") ? key : `${ns}:${key}`);
      for (const m of text.matchAll(/\bt\(\s*"([^"]+)"/g)) add(m[1]);
      for (const m of text.matchAll(/\blabelKey:\s*"([^"]+)"/g)) add(m[1]);
      for (const m of text.matchAll(/:\s*"(nav\.[a-zA-Z]+)"/g)) add(m[1]);
    }
    expect(used.size).toBeGreaterThan(0);
    const missing = [...used].filter((key) => {
      const [ns, path] = key.split(":");
      return !en[ns as (typeof NAMESPACES)[number]]?.has(path);
    });
    expect(missing).toEqual([]);
  });
});
