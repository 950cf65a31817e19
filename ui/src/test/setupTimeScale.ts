// Runs before each test file: the default limits of tests and hooks, of vi.waitFor and
// vi.waitUntil, and of testing-library's findBy and waitFor are lengthened by the time scale.

import { configure } from "@testing-library/dom";
import { vi } from "vitest";
import { scaled, timeScale } from "./timeScale";

type WaitOptions = number | { timeout?: number; interval?: number } | undefined;

// vitest's own defaults: tests 15 s (vite.config.ts), hooks 10 s, vi.waitFor 1 s.
const lengthen = (options: WaitOptions) =>
  typeof options === "number" ? scaled(options) : { ...options, timeout: scaled(options?.timeout ?? 1000) };

if (timeScale > 1) {
  vi.setConfig({ testTimeout: scaled(15_000), hookTimeout: scaled(10_000) });
  configure({ asyncUtilTimeout: scaled(1000) });
  const { waitFor, waitUntil } = vi;
  vi.waitFor = ((callback: Parameters<typeof waitFor>[0], options?: WaitOptions) =>
    waitFor(callback, lengthen(options))) as typeof vi.waitFor;
  vi.waitUntil = ((callback: Parameters<typeof waitUntil>[0], options?: WaitOptions) =>
    waitUntil(callback, lengthen(options))) as typeof vi.waitUntil;
}
