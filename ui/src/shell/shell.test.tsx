// @vitest-environment happy-dom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { initI18n } from "../i18n";
import { App } from "../App";
import { AppShell } from "./AppShell";
import { TitleBar } from "./TitleBar";
import { readApiKeyStatusesEarly } from "../screens/ai-subtitles/apiKeys";
import { renderToString } from "react-dom/server";
import { ThemeProvider } from "../theme/theme";
import { TooltipProvider } from "../components/ui/tooltip";
import { Toaster } from "../bridge/Toaster";
import { showToast, toastQueue } from "../bridge/toast";
import { resetBurnFontsCache } from "../bridge/fonts";
import { useNavigationStore } from "../stores/navigation";
import { useSettingsStore } from "../stores/settings";
import { defaultModuleFunctions } from "../lib/modules";
import { installFakeShell, NEVER, Refusal, removeFakeShell } from "../test/fakeShell";
import { scaled } from "../test/timeScale";

beforeAll(() => {
  localStorage.setItem("i18nextLng", "en-US");
  initI18n();
});

function resetStores(active = "ai-transcribe", defaultModule = "ai-transcribe") {
  useNavigationStore.setState({ activeModule: active as never, moduleFunctions: defaultModuleFunctions() });
  useSettingsStore.setState({ theme: "system", defaultModule: defaultModule as never });
}

function mountedModules(): string[] {
  return [...document.querySelectorAll("[data-module-wrapper]")].map((e) => e.getAttribute("data-module-wrapper")!);
}

function visibleModule(): string | undefined {
  return [...document.querySelectorAll<HTMLElement>("[data-module-wrapper]")]
    .find((e) => e.style.display === "contents")
    ?.getAttribute("data-module-wrapper") ?? undefined;
}

function renderShell(count = 0) {
  return render(
    <ThemeProvider>
      <TooltipProvider>
        <AppShell activeTaskCount={count} />
      </TooltipProvider>
    </ThemeProvider>,
  );
}

beforeEach(() => resetStores());
afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.useRealTimers();
  vi.restoreAllMocks();
  document.documentElement.className = "";
});

// A screen in a chunk of its own is compiled on its first import under the test runner.
const LAZY_SCREEN_MS = scaled(60_000);

describe("mounting and keep-alive", () => {
  it("mounts the default module first and every module 500 ms after the first paint", () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    resetStores("subtitle-burn", "subtitle-burn");
    renderShell();
    expect(mountedModules()).toEqual(["subtitle-burn"]);
    expect(visibleModule()).toBe("subtitle-burn");
    // The wait starts once the first frame is painted.
    act(() => vi.advanceTimersToNextFrame());
    act(() => vi.advanceTimersByTime(499));
    expect(mountedModules()).toEqual(["subtitle-burn"]);
    // The task queued after the frame runs a tick later.
    act(() => vi.advanceTimersByTime(2));
    expect(mountedModules()).toEqual(["ai-transcribe", "ai-translate", "subtitle-burn", "task-center", "settings"]);
  });

  it("opens on the default module, with the stored active module mounted as well", () => {
    resetStores("task-center", "ai-translate");
    renderShell();
    expect(useNavigationStore.getState().activeModule).toBe("ai-translate");
    expect(mountedModules()).toEqual(["ai-translate", "task-center"]);
    expect(visibleModule()).toBe("ai-translate");
  });

  it("switches at once to a newly chosen default module", () => {
    renderShell();
    act(() => useSettingsStore.getState().updateDefaultModule("subtitle-burn"));
    expect(visibleModule()).toBe("subtitle-burn");
  });

  it("keeps a hidden screen's DOM while another is shown", () => {
    renderShell();
    const first = document.querySelector('[data-screen="ai-transcribe"]');
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    expect(visibleModule()).toBe("settings");
    fireEvent.click(screen.getByRole("button", { name: "Transcription" }));
    expect(document.querySelector('[data-screen="ai-transcribe"]')).toBe(first);
  });
});

describe("shortcuts", () => {
  const press = (key: string, mod: "ctrlKey" | "metaKey" = "ctrlKey", target: EventTarget = document) => {
    const e = new KeyboardEvent("keydown", { key, [mod]: true, bubbles: true, cancelable: true });
    act(() => void target.dispatchEvent(e));
    return e.defaultPrevented;
  };

  it.each([
    ["4", "ctrlKey", "task-center", "all"],
    ["t", "ctrlKey", "task-center", "all"],
    ["T", "metaKey", "task-center", "all"],
    [",", "metaKey", "settings", "general"],
    ["2", "metaKey", "ai-translate", "translate"],
  ] as const)("%s with %s opens %s on %s", (key, mod, module, fn) => {
    renderShell();
    act(() => {
      useNavigationStore.getState().setActiveFunction("task-center", "burn");
      useNavigationStore.getState().navigateToSettings("about");
      useNavigationStore.getState().setActiveModule("ai-transcribe");
    });
    expect(press(key, mod)).toBe(true);
    const s = useNavigationStore.getState();
    expect(s.activeModule).toBe(module);
    expect(s.moduleFunctions[module]).toBe(fn);
  });

  it.each(["5", "9", "x"])("Ctrl+%s is not taken and changes nothing", (key) => {
    renderShell();
    expect(press(key)).toBe(false);
    expect(useNavigationStore.getState().activeModule).toBe("ai-transcribe");
  });

  it("acts while a text field has the focus, and not without a modifier", () => {
    renderShell();
    const input = document.createElement("input");
    document.body.appendChild(input);
    input.focus();
    const plain = new KeyboardEvent("keydown", { key: "3", bubbles: true, cancelable: true });
    act(() => void input.dispatchEvent(plain));
    expect(useNavigationStore.getState().activeModule).toBe("ai-transcribe");
    expect(press("3", "ctrlKey", input)).toBe(true);
    expect(useNavigationStore.getState().activeModule).toBe("subtitle-burn");
    input.remove();
  });
});

describe("sidebar", () => {
  it.each([
    [0, null],
    [1, "1"],
    [99, "99"],
    [100, "99+"],
  ])("%i active groups show the badge %j", (count, text) => {
    renderShell(count);
    expect(screen.queryByTestId("task-badge")?.textContent ?? null).toBe(text);
  });

  it("the task center button opens it on all; buttons carry the translated labels", () => {
    renderShell();
    act(() => useNavigationStore.getState().setActiveFunction("task-center", "translate"));
    fireEvent.click(screen.getByRole("button", { name: "Task Center" }));
    expect(useNavigationStore.getState().moduleFunctions["task-center"]).toBe("all");
    expect(screen.getAllByRole("button", { name: /Transcription|Subtitle Translation|Subtitle Burn|Task Center|Settings/ })).toHaveLength(5);
  });
});

describe("context-menu guard", () => {
  const openMenu = (target: Element) => {
    const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 5, clientY: 5 });
    target.dispatchEvent(e);
    return e.defaultPrevented;
  };

  it("cancels the menu over empty space, lets it open over editable elements", () => {
    installFakeShell(() => NEVER);
    renderShell();
    const field = document.createElement("textarea");
    const editable = document.createElement("div");
    editable.setAttribute("contenteditable", "plaintext-only");
    const inner = document.createElement("span");
    editable.appendChild(inner);
    document.body.append(field, editable);
    expect(openMenu(screen.getByTestId("content"))).toBe(true);
    expect(openMenu(field)).toBe(false);
    expect(openMenu(inner)).toBe(false);
    field.remove();
    editable.remove();
  });

  it("is not set up outside the shell", () => {
    renderShell();
    expect(openMenu(screen.getByTestId("content"))).toBe(false);
  });
});

describe("title bar", () => {
  function asLinux() {
    vi.spyOn(navigator, "platform", "get").mockReturnValue("Linux x86_64");
    vi.spyOn(navigator, "userAgent", "get").mockReturnValue("Mozilla/5.0 (X11; Linux x86_64)");
  }

  it("shows the three window buttons on Linux and Restore after a resize that maximised", async () => {
    asLinux();
    let maximized = false;
    const shell = installFakeShell((cmd) => {
      if (cmd === "plugin:window|is_maximized") return maximized;
      return null;
    });
    renderShell();
    expect(await screen.findByRole("button", { name: "Maximize" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Minimize" })).toBeTruthy();
    expect(document.getElementById("window-close")?.getAttribute("aria-label")).toBe("Close");
    await vi.waitFor(() => expect(shell.callsOf("plugin:event|listen").length).toBeGreaterThan(0));
    maximized = true;
    act(() => shell.emit("window:resized", { width: 1600, height: 1000 }));
    expect(await screen.findByRole("button", { name: "Restore" })).toBeTruthy();
  });

  it("in a plain browser the window buttons do nothing and raise nothing", () => {
    asLinux();
    const errors = vi.spyOn(console, "error");
    renderShell();
    fireEvent.click(screen.getByRole("button", { name: "Maximize" }));
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(screen.getByRole("button", { name: "Maximize" })).toBeTruthy();
    expect(errors).not.toHaveBeenCalled();
  });

  it("draws this platform's bar in its first render, so the first paint is not redrawn", () => {
    asLinux();
    // Rendered to text, no effect runs: what it holds is what the first paint shows.
    const first = renderToString(<TitleBar />);
    expect(first).toContain('data-platform="linux"');
    expect(first).toContain('aria-label="Close"');
  });

  it("shows no window buttons on macOS", () => {
    vi.spyOn(navigator, "platform", "get").mockReturnValue("MacIntel");
    renderShell();
    expect(screen.queryByRole("button", { name: "Close" })).toBeNull();
  });
});

describe("theme", () => {
  function mockMedia(dark: boolean) {
    const listeners = new Set<(e: { matches: boolean }) => void>();
    const query = {
      matches: dark,
      addEventListener: (_: string, l: (e: { matches: boolean }) => void) => listeners.add(l),
      removeEventListener: (_: string, l: (e: { matches: boolean }) => void) => listeners.delete(l),
    };
    vi.spyOn(window, "matchMedia").mockReturnValue(query as unknown as MediaQueryList);
    return {
      listeners,
      flip(to: boolean) {
        query.matches = to;
        listeners.forEach((l) => l({ matches: to }));
      },
    };
  }
  const rootClass = () => document.documentElement.className;

  beforeEach(() => localStorage.removeItem("tarnwick-ui-theme"));

  it.each([
    ["dark", "dark"],
    ["light", "light"],
    ["sepia", "sepia"],
  ])("a stored %s is applied as the class %s and nothing is listened to", (stored, cls) => {
    const media = mockMedia(false);
    localStorage.setItem("tarnwick-ui-theme", stored);
    renderShell();
    expect(rootClass()).toBe(cls);
    expect(media.listeners.size).toBe(0);
  });

  it("system follows the media query outside the shell", () => {
    const media = mockMedia(true);
    renderShell();
    expect(rootClass()).toBe("dark");
    act(() => media.flip(false));
    expect(rootClass()).toBe("light");
  });

  it("system in the shell takes the window's theme and its changes", async () => {
    const media = mockMedia(false);
    const shell = installFakeShell((cmd) => (cmd === "plugin:window|theme" ? "dark" : null));
    renderShell();
    await vi.waitFor(() => expect(rootClass()).toBe("dark"));
    await vi.waitFor(() => expect(shell.callsOf("plugin:event|listen").some((c) => c.args.event === "window:theme-changed")).toBe(true));
    act(() => shell.emit("window:theme-changed", "light"));
    expect(rootClass()).toBe("light");
    expect(media.listeners.size).toBe(0);
  });

  it("a theme subscription that completes after the provider went away is released at once", async () => {
    mockMedia(false);
    let finishListen: (v: null) => void = () => {};
    const shell = installFakeShell((cmd, args) =>
      cmd === "plugin:event|listen" && args.event === "window:theme-changed"
        ? new Promise((resolve) => (finishListen = resolve))
        : null,
    );
    const view = renderShell();
    await vi.waitFor(() => expect(shell.callsOf("plugin:event|listen").some((c) => c.args.event === "window:theme-changed")).toBe(true));
    view.unmount();
    finishListen(null);
    await vi.waitFor(() =>
      expect(shell.callsOf("plugin:event|unlisten").some((c) => c.args.event === "window:theme-changed")).toBe(true),
    );
  });

  it("falls back to the media query when the window cannot tell", async () => {
    const media = mockMedia(false);
    installFakeShell((cmd) => (cmd === "plugin:window|theme" ? new Refusal("no theme") : null));
    renderShell();
    await vi.waitFor(() => expect(media.listeners.size).toBe(1));
    act(() => media.flip(true));
    expect(rootClass()).toBe("dark");
  });
});

// The whole application mounts every screen it shows, which takes seconds on a loaded machine.
describe("the application root", { timeout: scaled(120_000) }, () => {
  it("renders a working shell when the bridge never answers", async () => {
    installFakeShell(() => NEVER);
    render(<App />);
    expect(document.documentElement.hasAttribute("data-shell-ready")).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Subtitle Burn" }));
    expect(visibleModule()).toBe("subtitle-burn");
    // The screen's code is its own chunk, loaded on first use (here compiled then, which takes a
    // while on a busy machine).
    expect(await screen.findByRole("heading", { name: "Subtitle Burn" }, { timeout: LAZY_SCREEN_MS })).toBeTruthy();
  });

  it("a change of language relabels the open screen and the sidebar at once", async () => {
    render(<App />);
    expect(screen.getByRole("heading", { name: "Transcription" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    await act(() => initI18n().changeLanguage("fr-FR"));
    try {
      expect(await screen.findByRole("heading", { name: "Général" }, { timeout: LAZY_SCREEN_MS })).toBeTruthy();
      expect(screen.getByRole("button", { name: "Centre des tâches" })).toBeTruthy();
      expect(screen.getByRole("button", { name: "Minimize" })).toBeTruthy();
      // The page's lang follows, for screen readers and fonts.
      expect(document.documentElement.lang).toBe("fr");
      for (const [code, lang] of [["ja-JP", "ja"], ["zh-TW", "zh-TW"], ["pt-BR", "pt-BR"]]) {
        await act(() => initI18n().changeLanguage(code));
        expect(document.documentElement.lang, code).toBe(lang);
      }
    } finally {
      await act(() => initI18n().changeLanguage("en-US"));
    }
    expect(document.documentElement.lang).toBe("en");
  });

  it("inside the shell, a failed font preload is only a warning", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    resetBurnFontsCache();
    installFakeShell((cmd) =>
      cmd === "list_subtitle_burn_fonts" ? { success: false, data: null, error: { code: "FONTS", message: "no fonts" } } : null,
    );
    renderShell();
    await vi.waitFor(() =>
      expect(warn).toHaveBeenCalledWith("[Sub:Burn] Failed to preload subtitle fonts", { code: "FONTS", message: "no fonts" }),
    );
    expect(screen.getByRole("button", { name: "Settings" })).toBeTruthy();
  });

  it("the toaster folds toasts of one title into a card with a count; closing removes them all", () => {
    render(<Toaster />);
    act(() => {
      for (let i = 0; i < 3; i++) showToast({ title: "Save failed", description: `try ${i}` });
    });
    expect(screen.getAllByRole("status")).toHaveLength(1);
    expect(screen.getByTestId("toast-count").textContent).toBe("3");
    expect(screen.getByText("try 2")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(toastQueue.list()).toHaveLength(0);
  });
});


describe("the start's key read", () => {
  it("the screen the window opens on uses it; a workspace shown later reads again", async () => {
    const shell = installFakeShell((cmd) => (cmd === "get_api_key_status" ? { success: true, data: { configured: true }, error: null } : null));
    await readApiKeyStatusesEarly();
    const keyReads = () => shell.callsOf("get_api_key_status").length;
    const early = keyReads();
    expect(early).toBe(3);
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    renderShell();
    act(() => vi.advanceTimersToNextFrame());
    act(() => vi.advanceTimersByTime(1000));
    expect(mountedModules()).toContain("ai-translate");
    expect(keyReads()).toBe(early);
    act(() => useNavigationStore.getState().setActiveModule("ai-translate"));
    expect(keyReads()).toBe(early + 3);
  });
});
