// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { breakLocalStorage } from "../test/fakeShell";

async function freshStores() {
  vi.resetModules();
  const nav = await import("./navigation");
  const settings = await import("./settings");
  return { nav: nav.useNavigationStore, settings: settings.useSettingsStore };
}

const FRESH_NAVIGATION =
  '{"state":{"activeModule":"ai-transcribe","moduleFunctions":{"ai-transcribe":"transcribe","ai-translate":"translate","subtitle-burn":"burn","task-center":"all","settings":"general"}},"version":2}';

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

describe("storage rules", () => {
  // Each row seeds the navigation key, creates the store and reads what it holds and what is stored.
  const cases: {
    name: string;
    stored: string | null;
    active: string;
    storedAfterLoad: string | null;
  }[] = [
    { name: "nothing stored keeps the defaults and writes nothing", stored: null, active: "ai-transcribe", storedAfterLoad: null },
    { name: "text that is not JSON keeps the defaults and the text", stored: "{not json", active: "ai-transcribe", storedAfterLoad: "{not json" },
    {
      name: "an older version is replaced by the defaults, written back as version 2",
      stored: '{"state":{"activeModule":"settings","moduleFunctions":{}},"version":1}',
      active: "ai-transcribe",
      storedAfterLoad: FRESH_NAVIGATION,
    },
    {
      name: "a version that is not a number is taken as current",
      stored: '{"state":{"activeModule":"subtitle-burn","moduleFunctions":{}},"version":"2"}',
      active: "subtitle-burn",
      storedAfterLoad: '{"state":{"activeModule":"subtitle-burn","moduleFunctions":{}},"version":"2"}',
    },
  ];

  it.each(cases)("$name", async ({ stored, active, storedAfterLoad }) => {
    if (stored !== null) localStorage.setItem("navigation-state", stored);
    const { nav } = await freshStores();
    expect(nav.getState().activeModule).toBe(active);
    expect(localStorage.getItem("navigation-state")).toBe(storedAfterLoad);
  });

  it("writes the whole record at every change, members in state order", async () => {
    const { nav, settings } = await freshStores();
    nav.getState().setActiveModule("ai-transcribe");
    expect(localStorage.getItem("navigation-state")).toBe(FRESH_NAVIGATION);
    settings.getState().updateTheme("dark");
    expect(localStorage.getItem("tarnwick-settings")).toBe('{"state":{"theme":"dark","defaultModule":"ai-transcribe"},"version":2}');
  });

  it("works in memory when storage throws", async () => {
    localStorage.setItem("navigation-state", '{"state":{"activeModule":"settings","moduleFunctions":{}},"version":2}');
    const repair = breakLocalStorage();
    try {
      const { nav, settings } = await freshStores();
      expect(nav.getState().activeModule).toBe("ai-transcribe");
      nav.getState().navigateToSettings("about");
      settings.getState().updateDefaultModule("task-center");
      expect(nav.getState().moduleFunctions.settings).toBe("about");
      expect(settings.getState().defaultModule).toBe("task-center");
    } finally {
      repair();
    }
    expect(localStorage.getItem("navigation-state")).toContain('"settings"');
  });
});

describe("NavigationStore", () => {
  it("normalises a stored record of the wrong shape module by module", async () => {
    localStorage.setItem(
      "navigation-state",
      JSON.stringify({
        state: { activeModule: "nowhere", moduleFunctions: { "task-center": "burn", settings: "secret", extra: "x" }, more: 1 },
        version: 2,
      }),
    );
    const { nav } = await freshStores();
    const s = nav.getState();
    expect(s.activeModule).toBe("ai-transcribe");
    expect(s.moduleFunctions).toEqual({
      "ai-transcribe": "transcribe",
      "ai-translate": "translate",
      "subtitle-burn": "burn",
      "task-center": "burn",
      settings: "general",
    });
  });

  it("keeps the defaults when activeModule or moduleFunctions has the wrong type", async () => {
    localStorage.setItem("navigation-state", '{"state":{"activeModule":3,"moduleFunctions":{"task-center":"burn"}},"version":2}');
    const { nav } = await freshStores();
    expect(nav.getState().moduleFunctions["task-center"]).toBe("all");
  });

  it("opens settings on general, and a named tab through navigateToSettings", async () => {
    const { nav } = await freshStores();
    nav.getState().navigateToSettings("about");
    expect(nav.getState().moduleFunctions.settings).toBe("about");
    nav.getState().setActiveModule("settings");
    expect(nav.getState().moduleFunctions.settings).toBe("general");
    nav.getState().navigateToSettings("api-keys");
    expect(nav.getState()).toMatchObject({ activeModule: "settings", moduleFunctions: { settings: "api-keys" } });
  });

  it.each([
    [undefined, "all"],
    ["burn", "burn"],
    ["general", "all"],
  ])("navigateToTaskCenter(%s) sets the filter %s", async (filter, expected) => {
    const { nav } = await freshStores();
    nav.getState().setActiveFunction("task-center", "translate");
    nav.getState().navigateToTaskCenter(filter);
    expect(nav.getState()).toMatchObject({ activeModule: "task-center", moduleFunctions: { "task-center": expected } });
  });

  it("setActiveFunction normalises the function and leaves the active module alone", async () => {
    const { nav } = await freshStores();
    nav.getState().setActiveFunction("subtitle-burn", "translate");
    expect(nav.getState().moduleFunctions["subtitle-burn"]).toBe("burn");
    expect(nav.getState().activeModule).toBe("ai-transcribe");
    expect(nav.getState().getActiveFunction("bogus")).toBe("transcribe");
  });
});

describe("SettingsStore", () => {
  it.each([
    ["   ", "ai-transcribe"],
    ["task-center", "task-center"],
    ["nowhere", "ai-transcribe"],
    [42, "ai-transcribe"],
  ])("updateDefaultModule(%j) stores %s", async (value, expected) => {
    const { settings } = await freshStores();
    settings.getState().updateDefaultModule(value);
    expect(settings.getState().defaultModule).toBe(expected);
  });

  it("a record without defaultModule keeps the default for it", async () => {
    localStorage.setItem("tarnwick-settings", '{"state":{"theme":"dark"},"version":2}');
    const { settings } = await freshStores();
    expect(settings.getState()).toMatchObject({ theme: "dark", defaultModule: "ai-transcribe" });
  });

  it("an older settings record is dropped and written back", async () => {
    localStorage.setItem("tarnwick-settings", '{"state":{"theme":"dark","defaultModule":"settings"},"version":1}');
    const { settings } = await freshStores();
    expect(settings.getState().theme).toBe("system");
    expect(localStorage.getItem("tarnwick-settings")).toBe('{"state":{"theme":"system","defaultModule":"ai-transcribe"},"version":2}');
  });
});
