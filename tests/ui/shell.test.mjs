// The built page in chromium, with a scripted stand-in for the desktop shell.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { scaled, shellReady, startPages, watchProblems } from "./support/browser.mjs";
import { callsOf, emit, installStandIn } from "./support/ipc-stand-in.mjs";

let pages;
before(async () => {
  pages = await startPages();
});
after(async () => {
  await pages?.close();
});

async function openShell({ answers, defaultAnswer, contextOptions, beforeLoad } = {}) {
  const context = await pages.newContext(contextOptions);
  await watchProblems(context);
  await installStandIn(context, { answers, defaultAnswer });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  if (beforeLoad) await beforeLoad(page);
  await page.goto(`${pages.origin}/`);
  return { context, page, errors };
}

const visibleScreen = (page) =>
  page.evaluate(
    () => [...document.querySelectorAll("[data-module-wrapper]")].find((e) => e.style.display === "contents")?.dataset.moduleWrapper,
  );

describe("start-up", () => {
  it("starts under the app's policy without a violation, on the default module", async () => {
    const { context, page, errors } = await openShell();
    await shellReady(page);
    assert.equal(await visibleScreen(page), "ai-transcribe");
    assert.equal(await page.evaluate(() => localStorage.getItem("__dev_debug_profile")), "real_dev");
    assert.equal(await page.evaluate(() => document.getElementById("root").classList.contains("macos")), false);
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(errors, []);
    const policy = (await page.request.get(`${pages.origin}/`)).headers()["content-security-policy"];
    assert.match(policy, /script-src 'self' 'wasm-unsafe-eval' 'sha256-/);
    await context.close();
  });

  it("shows the failure card when the screens cannot be loaded", async () => {
    const { context, page } = await openShell({
      beforeLoad: (p) => p.route(/\/assets\/App-[^/]+\.js$/, (route) => route.abort()),
    });
    await page.getByText("启动失败").waitFor();
    assert.ok(await page.getByText("开发模式同步没成功，已经停止继续加载，避免读错本地数据。").isVisible());
    assert.ok(await page.getByRole("button", { name: "重新试一次" }).isVisible());
    assert.notEqual((await page.getByTestId("startup-error").textContent()).trim(), "");
    await context.close();
  });

  it("a stand-in that never answers leaves a working shell", async () => {
    const { context, page } = await openShell({ defaultAnswer: "$never" });
    await shellReady(page);
    await page.getByRole("button", { name: "Subtitle Burn" }).click();
    assert.equal(await visibleScreen(page), "subtitle-burn");
    await page.keyboard.press("Control+,");
    assert.equal(await visibleScreen(page), "settings");
    assert.ok((await callsOf(page)).length > 0);
    await context.close();
  });

  it("starts in French on a French system and labels the screens in French", async () => {
    const { context, page } = await openShell({ contextOptions: { locale: "fr-FR" } });
    await shellReady(page);
    await page.getByRole("button", { name: "Réglages", exact: true }).click();
    await page.getByRole("heading", { name: "Général" }).waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("i18nextLng")), "fr-FR");
    // The window buttons keep their English names in every language.
    assert.ok(await page.getByRole("button", { name: "Minimize" }).isVisible());
    await context.close();
  });
});

describe("shell", () => {
  it("shortcuts switch modules, also from a text field; Ctrl+5 is left alone", async () => {
    const { context, page } = await openShell();
    await shellReady(page);
    const cases = [
      ["Control+4", "task-center"],
      ["Control+2", "ai-translate"],
      ["Control+t", "task-center"],
      ["Control+3", "subtitle-burn"],
      ["Control+,", "settings"],
      ["Control+1", "ai-transcribe"],
    ];
    for (const [keys, screen] of cases) {
      await page.keyboard.press(keys);
      assert.equal(await visibleScreen(page), screen, keys);
    }
    const untouched = await page.evaluate(() => {
      const e = new KeyboardEvent("keydown", { key: "5", ctrlKey: true, bubbles: true, cancelable: true });
      document.dispatchEvent(e);
      return !e.defaultPrevented;
    });
    assert.equal(untouched, true);
    assert.equal(await visibleScreen(page), "ai-transcribe");

    await page.evaluate(() => {
      const input = document.createElement("input");
      input.id = "typed";
      document.querySelector('[data-screen="ai-transcribe"]').appendChild(input);
    });
    await page.locator("#typed").fill("kept while away");
    await page.keyboard.press("Control+4");
    assert.equal(await visibleScreen(page), "task-center");
    // Past the mount-all delay every screen exists.
    await page.waitForFunction(() => document.querySelectorAll("[data-module-wrapper]").length >= 5);
    assert.equal(await page.locator("[data-module-wrapper]").count(), 5);
    await page.getByRole("button", { name: "Transcription", exact: true }).click();
    assert.equal(await page.locator("#typed").inputValue(), "kept while away");
    await context.close();
  });

  it("a sidebar tooltip shows the label and its shortcut", async () => {
    const { context, page } = await openShell();
    await shellReady(page);
    await page.getByRole("button", { name: "Task Center" }).hover();
    const tip = page.getByRole("tooltip");
    await tip.waitFor();
    assert.match(await tip.textContent(), /^Task Center\s*Ctrl\+4/);
    await context.close();
  });

  it("the webview's menu opens only over text fields and selected text", async () => {
    const { context, page } = await openShell();
    await shellReady(page);
    await page.evaluate(() => {
      window.__menus = [];
      window.addEventListener("contextmenu", (e) => window.__menus.push(e.defaultPrevented ? "blocked" : "open"));
      const input = document.createElement("input");
      input.id = "field";
      const words = document.createElement("p");
      words.id = "words";
      words.textContent = "Words to select";
      const screen = document.querySelector('[data-screen="ai-transcribe"]');
      screen.appendChild(input);
      screen.prepend(words);
    });
    await page.getByTestId("content").click({ button: "right", position: { x: 400, y: 500 } });
    await page.locator("#field").click({ button: "right" });
    // The screen's own title is for screen readers only, so the selected text is a paragraph of the test's.
    const words = page.locator("#words");
    await words.selectText();
    await words.click({ button: "right", position: { x: 12, y: 6 } });
    assert.deepEqual(await page.evaluate(() => window.__menus), ["blocked", "open", "open"]);
    await context.close();
  });

  it("Maximize becomes Restore after the window reports a resize; the bar drags and toggles", async () => {
    const { context, page } = await openShell({ answers: { "plugin:window|is_maximized": false } });
    await shellReady(page);
    await page.getByRole("button", { name: "Maximize" }).waitFor();
    await page.waitForFunction(() => window.__standIn.calls.some((c) => c.cmd === "plugin:event|listen" && c.args.event === "window:resized"));
    await page.evaluate(() => window.__standIn.answer("plugin:window|is_maximized", true));
    await emit(page, "window:resized", { width: 1600, height: 1000 });
    await page.getByRole("button", { name: "Restore" }).waitFor();
    // A double click on the bar's empty part toggles maximise (GTK's way too); a press moves the window.
    await page.getByTestId("title-bar").dblclick({ position: { x: 600, y: 19 } });
    await page.waitForFunction(() => window.__standIn.calls.some((c) => c.cmd === "plugin:window|internal_toggle_maximize"));
    assert.ok((await callsOf(page, "plugin:window|start_dragging")).length >= 1);
    await page.locator("#window-close").click();
    assert.equal((await callsOf(page, "plugin:window|close")).length, 1);
    await context.close();
  });

  it("system theme follows the colour scheme where the window cannot tell; a stored dark stays", async () => {
    const { context, page } = await openShell({
      answers: { "plugin:window|theme": { $refuse: "no theme" } },
      contextOptions: { colorScheme: "light" },
    });
    await shellReady(page);
    const rootClass = () => page.evaluate(() => document.documentElement.className);
    await page.waitForFunction(() => document.documentElement.classList.contains("light"));
    await page.emulateMedia({ colorScheme: "dark" });
    await page.waitForFunction(() => document.documentElement.classList.contains("dark"));
    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.notEqual(background, "rgb(255, 255, 255)");

    await page.evaluate(() => localStorage.setItem("tarnwick-ui-theme", "dark"));
    await page.reload();
    await shellReady(page);
    await page.emulateMedia({ colorScheme: "light" });
    await page.waitForTimeout(scaled(50));
    assert.equal(await rootClass(), "dark");
    await context.close();
  });
});
