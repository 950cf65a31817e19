// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const twMerge = vi.hoisted(() => vi.fn<(classes: string) => string>());
vi.mock("tailwind-merge", async (importOriginal) => {
  const real = await importOriginal<typeof import("tailwind-merge")>();
  twMerge.mockImplementation(real.twMerge);
  return { ...real, twMerge };
});

import { CLASS_MERGES_KEY, cn, resetClassMerges } from "./cn";

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  resetClassMerges();
  twMerge.mockClear();
});
afterEach(() => vi.useRealTimers());

// The next start: the page's memory is gone, its storage is not.
function nextStart() {
  resetClassMerges();
  twMerge.mockClear();
}

describe("cn", () => {
  it.each([
    [["px-2 py-1", "px-4"], "py-1 px-4"],
    [["h-9 px-4", false, "h-8"], "px-4 h-8"],
    [["hover:bg-accent", "hover:bg-primary/10"], "hover:bg-primary/10"],
    [["text-sm text-muted-foreground"], "text-sm text-muted-foreground"],
  ])("merges %j to %j, from the kept answers on the next start", async (inputs, expected) => {
    expect(cn(...inputs)).toBe(expected);
    await vi.runAllTimersAsync();
    nextStart();
    expect(cn(...inputs)).toBe(expected);
    expect(twMerge).not.toHaveBeenCalled();
  });

  it.each([
    ["text that is not JSON", "{"],
    ["another version's answers", JSON.stringify({ version: "0.0.0-other", merges: { "p-1 p-2": "p-1" } })],
    ["answers that are not texts", JSON.stringify({ version: __CLASS_MERGE_VERSION__, merges: { "p-1 p-2": 3 } })],
  ])("ignores %s", (_name, stored) => {
    localStorage.setItem(CLASS_MERGES_KEY, stored);
    expect(cn("p-1", "p-2")).toBe("p-2");
    expect(twMerge).toHaveBeenCalledWith("p-1 p-2");
  });

  it("goes on without storage", async () => {
    const setItem = vi.spyOn(localStorage, "setItem").mockImplementation(() => {
      throw new Error("QuotaExceededError");
    });
    expect(cn("p-1", "p-2")).toBe("p-2");
    await vi.runAllTimersAsync();
    expect(setItem).toHaveBeenCalled();
    expect(cn("p-1", "p-2")).toBe("p-2");
  });
});
