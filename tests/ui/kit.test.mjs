// The component kit's promises, on the gallery page of the test build.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { startPages, watchProblems } from "./support/browser.mjs";

let pages;
let context;
let page;
before(async () => {
  pages = await startPages();
  context = await pages.newContext();
  await watchProblems(context);
  page = await context.newPage();
  await page.goto(`${pages.origin}/gallery/gallery.html`);
  await page.locator('[data-case="switch"]').waitFor();
});
after(async () => {
  await context?.close();
  await pages?.close();
});

describe("component kit", () => {
  it("loads under the app's policy without a violation", async () => {
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
  });

  it("the dark class switches every token and keeps the radius", async () => {
    const tokens = () =>
      page.evaluate(() => {
        const s = getComputedStyle(document.documentElement);
        return ["--background", "--primary", "--border", "--sidebar", "--radius"].map((t) => s.getPropertyValue(t).trim().replace(/^\./, "0."));
      });
    assert.deepEqual(await tokens(), ["0 0% 100%", "220 78% 52%", "220 14% 88%", "220 14% 96%", "0.75rem"]);
    await page.evaluate(() => document.documentElement.classList.add("dark"));
    assert.deepEqual(await tokens(), ["222 26% 8%", "217 84% 64%", "222 14% 21%", "222 26% 7%", "0.75rem"]);
    await page.evaluate(() => document.documentElement.classList.remove("dark"));
  });

  it("the badge reads nothing, 1, 99 and 99+", async () => {
    const badges = await page.evaluate(() =>
      [...document.querySelectorAll("[data-count]")].map((e) => e.querySelector('[data-testid="task-badge"]')?.textContent ?? null),
    );
    assert.deepEqual(badges, [null, "1", "99", "99+"]);
  });

  it("a segmented value that names no tab puts the indicator under the first and selects none", async () => {
    const box = await page.locator('[data-case="segmented"]').evaluate((root) => {
      const indicator = root.querySelector('[data-testid="segmented-indicator"]').getBoundingClientRect();
      const first = root.querySelector('[role="tab"]').getBoundingClientRect();
      return {
        offset: Math.abs(indicator.left - first.left),
        width: Math.abs(indicator.width - first.width),
        selected: root.querySelectorAll('[aria-selected="true"]').length,
      };
    });
    assert.ok(box.offset < 1 && box.width < 1, JSON.stringify(box));
    assert.equal(box.selected, 0);
  });

  it("a switch whose click handler prevents the default reports no change", async () => {
    await page.getByRole("switch", { name: "guarded" }).click();
    assert.equal(await page.getByTestId("switch-changes").textContent(), "0");
  });

  it("the caller's 40 × 40 wins over the icon size", async () => {
    const box = await page.getByRole("button", { name: "sized" }).boundingBox();
    assert.deepEqual([box.width, box.height], [40, 40]);
  });

  it("a select opened in a dialog lies above it; with reduced motion the dialog opens in its end state", async () => {
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.getByRole("button", { name: "Open dialog" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    const durations = await dialog.evaluate((el) => el.getAnimations().map((a) => a.effect.getTiming().duration));
    assert.ok(durations.every((d) => d <= 0.01), JSON.stringify(durations));
    await page.getByRole("combobox", { name: "inner select" }).click();
    const option = page.getByRole("option", { name: "Two" });
    await option.waitFor();
    // Placed once measured; then the point at the option's centre must hit the option itself.
    const onTop = await option.evaluate(
      (el) =>
        new Promise((resolve) => {
          const look = (tries) => {
            const r = el.getBoundingClientRect();
            const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            if (el.contains(hit) || tries === 0) resolve(el.contains(hit));
            else requestAnimationFrame(() => look(tries - 1));
          };
          look(60);
        }),
    );
    assert.equal(onTop, true);
    await option.click();
    assert.equal(await page.getByRole("combobox", { name: "inner select" }).textContent(), "Two");
  });
});
