// @vitest-environment happy-dom
import { act, cleanup, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FIRST_READS_WAIT_MS, FONT_WARMUP_ID, startInterface } from "./bootstrap";
import { breakLocalStorage } from "./test/fakeShell";

function App() {
  return <p>the application</p>;
}

beforeEach(() => {
  document.body.innerHTML = '<div id="root"></div>';
  localStorage.clear();
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe("startInterface", () => {
  it("writes the profile, sets no macos class off macOS and renders the screens", async () => {
    vi.spyOn(navigator, "platform", "get").mockReturnValue("Linux x86_64");
    vi.spyOn(navigator, "userAgent", "get").mockReturnValue("Mozilla/5.0 (X11; Linux x86_64)");
    await act(() => startInterface(async () => ({ App })));
    expect(localStorage.getItem("__dev_debug_profile")).toBe("real_dev");
    expect(document.getElementById("root")!.classList.contains("macos")).toBe(false);
    // The style sheet's font stack follows it.
    expect(document.documentElement.dataset.platform).toBe("linux");
    expect(screen.getByText("the application")).toBeTruthy();
  });

  it.each([
    ["the screens", async () => ({ App })],
    ["the failure card", () => Promise.reject(new Error("no screens"))],
  ])("removes the font warm-up text once %s are painted", async (_, loadApp) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    document.body.insertAdjacentHTML("afterbegin", `<div id="${FONT_WARMUP_ID}" aria-hidden="true"><span>a</span></div>`);
    await act(() => startInterface(loadApp));
    await vi.waitFor(() => expect(document.getElementById(FONT_WARMUP_ID)).toBeNull());
    expect(document.getElementById("root")!.textContent).not.toBe("");
  });

  it("marks the root on macOS", async () => {
    vi.spyOn(navigator, "platform", "get").mockReturnValue("MacIntel");
    await act(() => startInterface(async () => ({ App })));
    expect(document.getElementById("root")!.classList.contains("macos")).toBe(true);
    expect(document.documentElement.dataset.platform).toBe("macos");
  });

  it("still renders when the profile cannot be written", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const repair = breakLocalStorage();
    try {
      await act(() => startInterface(async () => ({ App })));
    } finally {
      repair();
    }
    expect(errors).toHaveBeenCalledWith("[DevProfile] Failed to sync profile before app render", expect.anything());
    expect(screen.getByText("the application")).toBeTruthy();
  });

  it.each([
    [new Error("Failed to fetch dynamically imported module"), "Failed to fetch dynamically imported module"],
    [new Error("   "), "启动时同步开发模式失败"],
    ["plain text", "启动时同步开发模式失败"],
  ])("a failed screens load shows the failure card with %j", async (error, shown) => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    await act(() => startInterface(() => Promise.reject(error)));
    expect(errors).toHaveBeenCalledWith("[DevProfile] Failed to sync profile before app render", error);
    expect(screen.getByRole("heading").textContent).toBe("启动失败");
    expect(screen.getByTestId("startup-error").textContent).toBe(shown);
    expect(screen.getByRole("button").textContent).toBe("重新试一次");
  });

  it("renders once the first reads answer, and renders anyway when they fail or take too long", async () => {
    let answered = "";
    const Shows = () => <p>{answered || "nothing yet"}</p>;
    const cases: [string, () => Promise<unknown>, string][] = [
      ["answered", () => new Promise((resolve) => setTimeout(() => resolve((answered = "the tasks")), 20)), "the tasks"],
      ["failed", () => Promise.reject(new Error("database is locked")), "nothing yet"],
      ["never answered", () => new Promise(() => {}), "nothing yet"],
    ];
    for (const [name, reads, shown] of cases) {
      answered = "";
      cleanup();
      document.body.innerHTML = '<div id="root"></div>';
      const started = performance.now();
      await act(() => startInterface(async () => ({ App: Shows, firstReads: reads() })));
      expect(screen.getByText(shown), name).toBeTruthy();
      if (name === "never answered") expect(performance.now() - started).toBeGreaterThanOrEqual(FIRST_READS_WAIT_MS - 5);
    }
  });

  it("stops without rendering when the root element is missing", async () => {
    document.body.innerHTML = "";
    const load = vi.fn(async () => ({ App }));
    await expect(startInterface(load)).rejects.toThrow(
      'Root element not found. Please ensure there is an element with id="root" in index.html',
    );
    expect(load).not.toHaveBeenCalled();
  });
});
