// The settings screen in the built page, against the scripted stand-in for the desktop shell.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { shellReady, startPages, watchProblems } from "./support/browser.mjs";
import { answer, callsOf, installStandIn, release, sendChannel } from "./support/ipc-stand-in.mjs";

const ok = (data) => ({ success: true, data, error: null });
const MASK = "*".repeat(20);
const configured = (prefix, suffix) => ok({ configured: true, last_checked: null, key_prefix: prefix, key_suffix: suffix });
const empty = ok({ configured: false, last_checked: null, key_prefix: null, key_suffix: null });
const GROQ_SHOWN = `gsk_1234${MASK}wxyz9876`;

const KEY_ANSWERS = {
  get_api_key_status: { $by: "provider", cases: { groq: configured("gsk_1234", "wxyz9876"), openai: empty, gemini: empty } },
  save_api_key: ok(null),
  delete_api_key: ok(null),
  test_groq_api_key: ok({ ok: true, message: null }),
  test_openai_api_key: { success: false, data: { ok: false, message: "HTTP_401" }, error: { code: "HTTP_401", message: "HTTP 401 Unauthorized" } },
};

let pages;
before(async () => {
  pages = await startPages();
});
after(async () => {
  await pages?.close();
});

// Opens the page on the settings screen; no start-up update check unless `lastCheck` is null.
async function openSettings({ answers = {}, lastCheck = Date.now(), clock = false } = {}) {
  const context = await pages.newContext();
  await watchProblems(context);
  await installStandIn(context, { answers: { "plugin:app|version": "0.8.10", ...answers } });
  if (lastCheck !== null) {
    await context.addInitScript((at) => {
      if (localStorage.getItem("tarnwick_last_update_check") === null) localStorage.setItem("tarnwick_last_update_check", String(at));
    }, lastCheck);
  }
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  if (clock) await page.clock.install();
  await page.goto(`${pages.origin}/`);
  await shellReady(page);
  await page.keyboard.press("Control+,");
  return { context, page, errors };
}

const tab = (page, name) => page.locator("nav[aria-label] button", { hasText: name });
const row = (page, provider) => page.locator(`[data-provider-row="${provider}"]`);
const resultLine = (page, provider) => page.locator(`#api-key-test-result-${provider}`);
const inputShows = (page, label, value) =>
  page.waitForFunction(([l, v]) => document.querySelector(`input[aria-label="${l}"]`)?.value === v, [label, value]);

describe("API keys", () => {
  it("each action sends its command and arguments", async () => {
    const { context, page, errors } = await openSettings({ answers: KEY_ANSWERS });
    // The transcription screen, open at start, reads the statuses too; count the tab's own reads.
    const readsBefore = (await callsOf(page, "get_api_key_status")).length;
    await tab(page, "API Keys").click();
    const groq = page.getByLabel("Groq Whisper");
    await inputShows(page, "Groq Whisper", GROQ_SHOWN);
    assert.equal(await groq.getAttribute("readonly"), "");
    assert.deepEqual(
      (await callsOf(page, "get_api_key_status")).slice(readsBefore).map((c) => c.args),
      [{ provider: "groq" }, { provider: "openai" }, { provider: "gemini" }],
    );

    // A configured row tests the stored key.
    await row(page, "groq").getByRole("button", { name: "Test" }).click();
    await resultLine(page, "groq").getByText("Connection successful").waitFor();
    assert.deepEqual((await callsOf(page, "test_groq_api_key")).map((c) => c.args), [{ key: null }]);

    // An unconfigured row tests and saves what was typed.
    const openai = page.getByLabel("OpenAI Whisper");
    await openai.fill("sk-typed-key");
    await row(page, "openai").getByRole("button", { name: "Test" }).click();
    await resultLine(page, "openai").getByText("Invalid API key").waitFor();
    assert.deepEqual((await callsOf(page, "test_openai_api_key")).map((c) => c.args), [{ key: "sk-typed-key" }]);

    // A key with "*" in it is the masked stored key: Save does nothing.
    await openai.fill("sk-***");
    await row(page, "openai").getByRole("button", { name: "Save" }).click();
    await answer(page, "get_api_key_status", configured("sk-typed", "ed-key!!"));
    await openai.fill("sk-typed-key");
    await row(page, "openai").getByRole("button", { name: "Save" }).click();
    await page.getByText("API key saved").waitFor();
    assert.deepEqual((await callsOf(page, "save_api_key")).map((c) => c.args), [{ provider: "openai", key: "sk-typed-key" }]);
    assert.equal(await openai.inputValue(), `sk-typed${MASK}ed-key!!`);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("the result line goes 5000 ms after it shows, and a new test restarts the time", async () => {
    const { context, page } = await openSettings({ answers: KEY_ANSWERS, clock: true });
    await tab(page, "API Keys").click();
    const test = row(page, "openai").getByRole("button", { name: "Test" });
    await page.getByLabel("OpenAI Whisper").fill("sk-typed-key");
    await test.click();
    await page.clock.runFor(10);
    await resultLine(page, "openai").getByText("Invalid API key").waitFor();
    await page.clock.runFor(4000);
    await test.click();
    await page.clock.runFor(10);
    await page.clock.runFor(4000);
    assert.equal(await resultLine(page, "openai").textContent(), "Invalid API key");
    await page.clock.runFor(1100);
    assert.equal(await resultLine(page, "openai").textContent(), "");
    await context.close();
  });

  it("a delete whose status read fails keeps the dialog open; a working one empties the row", async () => {
    const { context, page } = await openSettings({ answers: KEY_ANSWERS });
    await tab(page, "API Keys").click();
    await inputShows(page, "Groq Whisper", GROQ_SHOWN);
    await row(page, "groq").getByRole("button", { name: "Delete" }).click();
    const dialog = page.getByRole("alertdialog");
    await dialog.getByText("Deleting the Groq Whisper API key will return related AI features to the unconfigured state.", { exact: false }).waitFor();
    await answer(page, "get_api_key_status", { $refuse: "database is locked" });
    await dialog.getByRole("button", { name: "Delete API key" }).click();
    await page.getByText("Delete failed").waitFor();
    assert.ok(await dialog.isVisible());
    assert.deepEqual((await callsOf(page, "delete_api_key")).map((c) => c.args), [{ provider: "groq" }]);

    await answer(page, "get_api_key_status", empty);
    await dialog.getByRole("button", { name: "Delete API key" }).click();
    await page.getByText("API key deleted").waitFor();
    await dialog.waitFor({ state: "detached" });
    assert.equal(await page.getByLabel("Groq Whisper").inputValue(), "");
    assert.ok(await row(page, "groq").getByRole("button", { name: "Save" }).isVisible());
    await context.close();
  });
});

describe("general", () => {
  it("tabs are remembered, dark applies at once and after a reload, French relabels every tab", async () => {
    const { context, page } = await openSettings();
    await tab(page, "About").click();
    const nav = await page.evaluate(() => JSON.parse(localStorage.getItem("navigation-state")).state.moduleFunctions.settings);
    assert.equal(nav, "about");

    await tab(page, "General").click();
    await page.getByRole("radio", { name: "Dark" }).click();
    assert.ok(await page.evaluate(() => document.documentElement.classList.contains("dark")));
    await page.reload();
    await shellReady(page);
    assert.ok(await page.evaluate(() => document.documentElement.classList.contains("dark")));
    await page.keyboard.press("Control+,");
    assert.equal(await page.getByRole("radio", { name: "Dark" }).getAttribute("aria-checked"), "true");
    assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem("tarnwick-settings")).state.theme), "dark");

    await page.getByRole("combobox", { name: "Interface Language" }).click();
    await page.getByRole("option", { name: "Français" }).click();
    for (const label of ["Général", "Clés d’API", "À propos"]) await tab(page, label).waitFor();
    await page.getByRole("heading", { name: "Général" }).waitFor();
    await context.close();
  });
});

describe("links", () => {
  // A refused link or one no program takes both end in a toast naming the address.
  for (const [name, reply] of [
    ["no program takes it", { success: false, data: null, error: { code: "OPEN_FAILED", message: "no handler" } }],
    ["the shell refuses it", { $refuse: "command not allowed" }],
  ]) {
    it(`a link that fails shows a toast when ${name}`, async () => {
      const { context, page, errors } = await openSettings({ answers: { ...KEY_ANSWERS, open_external_url: reply } });
      const toast = page.getByTestId("toaster").getByRole("status");
      await tab(page, "API Keys").click();
      await row(page, "groq").getByRole("button", { name: "View docs" }).click();
      await toast.getByText("Cannot open link").waitFor();
      assert.match(await toast.textContent(), /https:\/\/console\.groq\.com\//);

      await tab(page, "About").click();
      await page.locator("[data-settings-pane=about] button", { hasText: "Privacy Policy" }).click();
      await page.waitForFunction(() => document.querySelector("[data-testid=toaster]")?.textContent.includes("/privacy"));
      assert.equal((await callsOf(page, "open_external_url")).length, 2);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

describe("about and updates", () => {
  const button = (page) => page.locator("[data-settings-pane=about] button").first();
  const statusLine = (page) => page.locator("#update-status-text");
  async function expectShown(page, label, line) {
    await button(page).getByText(label, { exact: true }).waitFor();
    await page.waitForFunction((want) => document.getElementById("update-status-text")?.textContent === want, line);
  }

  it("walks every status a visible check, download and install pass; a refused restart says so", async () => {
    const { context, page, errors } = await openSettings({
      answers: {
        get_app_version_info: ok({ version: "0.8.10", display_version: "0.8.10 (test build)", build_stamp: null }),
        check_latest_update: "$hold",
        download_latest_update: "$hold",
        install_downloaded_update: "$hold",
        "plugin:process|restart": { $refuse: "restart refused" },
      },
    });
    await tab(page, "About").click();
    await page.getByTestId("app-version").getByText("(test build)").waitFor();
    assert.equal(await page.getByTestId("app-version").textContent(), "v0.8.10(test build)");
    await expectShown(page, "Check for Updates", "");

    await button(page).click();
    await expectShown(page, "Checking...", "");
    assert.ok(await button(page).isDisabled());
    await release(page, "check_latest_update", null);
    await expectShown(page, "Check for Updates", "You're up to date");

    await answer(page, "check_latest_update", { version: "0.9.0", body: null, date: null });
    await button(page).click();
    await expectShown(page, "Install Update", "Version v0.9.0 is available");

    await button(page).click();
    await expectShown(page, "Downloading Update", "Downloading Update");
    const [download] = await callsOf(page, "download_latest_update");
    await sendChannel(page, download.args.onEvent, { event: "Started", data: { contentLength: 2000 } });
    await sendChannel(page, download.args.onEvent, { event: "Progress", data: { chunkLength: 500 } });
    await expectShown(page, "Downloading Update", "Downloading Update 25%");

    await release(page, "download_latest_update", { version: "0.9.0", body: null, date: null });
    await expectShown(page, "Installing Update", "Installing Update");
    assert.deepEqual((await callsOf(page, "install_downloaded_update")).map((c) => c.args), [{ expectedVersion: "0.9.0" }]);

    await release(page, "install_downloaded_update", null);
    await expectShown(page, "Check for Updates", "Failed to restart the app. Restart it manually to continue.");
    assert.equal((await callsOf(page, "plugin:process|restart")).length, 1);
    assert.match(await statusLine(page).getAttribute("class"), /text-destructive/);
    assert.ok(await page.locator("[data-settings-pane=about] img").evaluate((img) => img.complete && img.naturalWidth === 128));
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("a first start downloads quietly and offers the ready update", async () => {
    const { context, page } = await openSettings({
      lastCheck: null,
      answers: {
        check_latest_update: { version: "0.9.0", body: null, date: null },
        download_latest_update: { version: "0.9.0", body: null, date: null },
      },
    });
    await tab(page, "About").click();
    await expectShown(page, "Install Update", "Update ready");
    assert.equal((await callsOf(page, "check_latest_update")).length, 1);
    assert.ok(Number(await page.evaluate(() => localStorage.getItem("tarnwick_last_update_check"))) > 0);
    await context.close();
  });
});
