// Runs before each test file: the default limits of tests and hooks, of vi.waitFor and
// vi.waitUntil, and of testing-library's findBy and waitFor are set here, lengthened by the time
// scale. A wait for what must happen (a render, a call, a text) ends as soon as it happens, so
// its default bound is long; a test's own limit, written as scaled(ms), is lengthened too.

import { configure } from "@testing-library/dom";
import { vi } from "vitest";
import { scaled } from "./timeScale";

type WaitOptions = number | { timeout?: number; interval?: number } | undefined;

// The bound of a wait for what must happen, and the limits of the tests and hooks around it.
const MUST_HAPPEN_MS = 60_000;
const lengthen = (options: WaitOptions) =>
  typeof options === "number" ? scaled(options) : { ...options, timeout: options?.timeout === undefined ? scaled(MUST_HAPPEN_MS) : scaled(options.timeout) };

vi.setConfig({ testTimeout: scaled(2 * MUST_HAPPEN_MS), hookTimeout: scaled(MUST_HAPPEN_MS) });
configure({ asyncUtilTimeout: scaled(MUST_HAPPEN_MS) });
const { waitFor, waitUntil } = vi;
vi.waitFor = ((callback: Parameters<typeof waitFor>[0], options?: WaitOptions) =>
  waitFor(callback, lengthen(options))) as typeof vi.waitFor;
vi.waitUntil = ((callback: Parameters<typeof waitUntil>[0], options?: WaitOptions) =>
  waitUntil(callback, lengthen(options))) as typeof vi.waitUntil;
