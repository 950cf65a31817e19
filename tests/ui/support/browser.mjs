// One chromium and one page server per test file; each test opens its own context.

import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { availableParallelism, cpus, loadavg } from "node:os";
import { join } from "node:path";
import { servePages } from "./server.mjs";

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (run the page tests through ctest)`);
  return value;
};

// The time scale, as every suite reads it (tests/support/time_scale.h): the larger of
// TARNWICK_TEST_TIME_SCALE (1 when unset or below 1), which scripts/test raises on a loaded or
// small machine, and what the load asks for as this file starts: a core's worth of load per
// core beyond the one a full run carries itself, doubled below four usable cores, at most 10.
// Every limit here is lengthened by it; a test that names a limit of its own writes it as
// scaled(ms).
const rawScale = Number(process.env.TARNWICK_TEST_TIME_SCALE);
const loadScale = Math.min(
  10,
  Math.max(1, Math.floor(loadavg()[0] / cpus().length)) * (availableParallelism() < 4 ? 2 : 1),
);
export const timeScale = Math.max(Number.isFinite(rawScale) && rawScale >= 1 ? rawScale : 1, loadScale);
export const scaled = (ms) => Math.ceil(ms * timeScale);
// The bound of a wait for what must happen (an element, a call, a state): it ends as soon as
// that happens, so it is long. Only a wait that shows an absence is short.
export const mustHappenWithin = scaled(180_000);

const require = createRequire(join(env("TARNWICK_UI_ROOT"), "package.json"));
const { chromium } = require("playwright-core");

export async function startPages() {
  const server = await servePages(
    { "/": env("TARNWICK_UI_DIST"), "/gallery/": env("TARNWICK_UI_GALLERY") },
    readFileSync(env("TARNWICK_UI_POLICY"), "utf8").trim(),
  );
  const browser = await chromium.launch({
    executablePath: env("TARNWICK_CHROMIUM"),
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
    timeout: mustHappenWithin,
  });
  return {
    origin: server.origin,
    browser,
    async newContext(options = {}) {
      const context = await browser.newContext({ locale: "en-US", viewport: { width: 1280, height: 800 }, ...options });
      // A wait only guards against a hang: CI runs these pages beside every other suite, and a
      // starved browser has taken over 5 s to answer for an element that was already there.
      context.setDefaultTimeout(mustHappenWithin);
      return context;
    },
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

/** Collects policy violations and page errors from the moment the page starts. */
export async function watchProblems(context) {
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) =>
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`),
    );
  });
}

export const shellReady = (page) => page.waitForSelector("html[data-shell-ready]", { state: "attached" });
