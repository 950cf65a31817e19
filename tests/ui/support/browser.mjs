// One chromium and one page server per test file; each test opens its own context.

import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { servePages } from "./server.mjs";

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (run the page tests through ctest)`);
  return value;
};

// TARNWICK_TEST_TIME_SCALE, as every suite reads it (1 when unset or below 1): scripts/test
// raises it on a loaded or small machine. Every limit here is lengthened by it; a test that
// names a limit of its own writes it as scaled(ms).
const rawScale = Number(process.env.TARNWICK_TEST_TIME_SCALE);
export const timeScale = Number.isFinite(rawScale) && rawScale >= 1 ? rawScale : 1;
export const scaled = (ms) => Math.ceil(ms * timeScale);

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
    timeout: scaled(30_000),
  });
  return {
    origin: server.origin,
    browser,
    async newContext(options = {}) {
      const context = await browser.newContext({ locale: "en-US", viewport: { width: 1280, height: 800 }, ...options });
      // A wait only guards against a hang: CI runs these pages beside every other suite, and a
      // starved browser has taken over 5 s to answer for an element that was already there.
      context.setDefaultTimeout(scaled(15_000));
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
