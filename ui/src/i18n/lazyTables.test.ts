// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// The page's own set-up: English carried from the start, the other languages loaded on demand.
const tables = (text: string) => ({ common: { greeting: text }, settings: {}, transcription: {}, errors: {} });
const loadFrench = vi.fn(async () => ({ default: tables("Bonjour") }));
const loadJapanese = vi.fn(async (): Promise<{ default: ReturnType<typeof tables> }> => {
  throw new Error("Failed to fetch dynamically imported module");
});
vi.mock("virtual:tarnwick-locales", () => ({
  bundled: { "en-US": tables("Hello") },
  loaders: { "fr-FR": loadFrench, "ja-JP": loadJapanese },
}));

beforeEach(() => {
  vi.resetModules();
  localStorage.clear();
  loadFrench.mockClear();
  loadJapanese.mockClear();
});
afterEach(() => vi.restoreAllMocks());

describe("languages loaded on demand", () => {
  it("a start in a language it does not carry has that language's texts once they are ensured, loaded once", async () => {
    localStorage.setItem("i18nextLng", "fr-FR");
    const { createI18n, ensureLanguage } = await import("./index");
    const i18n = createI18n();
    expect(i18n.language).toBe("fr-FR");
    await Promise.all([ensureLanguage("fr-FR", i18n), ensureLanguage("fr-FR", i18n)]);
    expect(i18n.t("common:greeting")).toBe("Bonjour");
    expect(loadFrench).toHaveBeenCalledTimes(1);
    // A later instance (a test's, a second window's) finds them at hand.
    const again = createI18n();
    expect(again.t("common:greeting")).toBe("Bonjour");
    expect(loadFrench).toHaveBeenCalledTimes(1);
  });

  it("texts that cannot be loaded leave the fallback's, and the next ask tries again", async () => {
    localStorage.setItem("i18nextLng", "ja-JP");
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const { createI18n, ensureLanguage } = await import("./index");
    const i18n = createI18n();
    await ensureLanguage("ja-JP", i18n);
    expect(i18n.t("common:greeting")).toBe("Hello");
    expect(errors).toHaveBeenCalledWith("[i18n] Failed to load the ja-JP texts", expect.any(Error));
    await ensureLanguage("ja-JP", i18n);
    expect(loadJapanese).toHaveBeenCalledTimes(2);
  });

  it("switching to a language not carried shows it only once its texts are there", async () => {
    localStorage.setItem("i18nextLng", "en-US");
    const { initI18n, switchLanguage } = await import("./index");
    const i18n = initI18n();
    const seen: string[] = [];
    i18n.on("languageChanged", () => seen.push(i18n.t("common:greeting")));
    await switchLanguage("fr-FR");
    expect(i18n.language).toBe("fr-FR");
    expect(seen).toEqual(["Bonjour"]);
  });
});
