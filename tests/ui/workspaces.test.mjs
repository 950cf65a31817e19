// The transcription and translation workspaces in chromium: adding files by dialog and by drop,
// the settings forms' rules, the key notice, the start loop and what persists.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { shellReady, startPages } from "./support/browser.mjs";
import { answer, callsOf, emit, installStandIn, release } from "./support/ipc-stand-in.mjs";

let pages;
before(async () => {
  pages = await startPages();
});
after(async () => {
  await pages?.close();
});

const ok = (data) => ({ success: true, data, error: null });
const keys = (groq, openai, gemini) => ({
  $by: "provider",
  cases: { groq: ok({ configured: groq }), openai: ok({ configured: openai }), gemini: ok({ configured: gemini }) },
});

async function open(answers = {}, module = "Transcription") {
  const context = await pages.newContext();
  await installStandIn(context, {
    answers: {
      list_ai_task_groups: ok([]),
      start_ai_scheduler: ok("started"),
      get_api_key_status: keys(true, true, true),
      probe_media: ok({ duration: 65.4, file_size: 1024 }),
      list_subtitle_burn_fonts: ok([]),
      ...answers,
    },
    defaultAnswer: ok(null),
  });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${pages.origin}/`);
  await shellReady(page);
  return { context, page, errors, screen: await show(page, module) };
}

async function show(page, module) {
  await page.getByRole("button", { name: module, exact: true }).click();
  const id = module === "Transcription" ? "ai-transcribe" : "ai-translate";
  const screen = page.locator(`[data-screen="${id}"]`);
  await screen.waitFor();
  return screen;
}

/** Waits until the shown workspace has subscribed to drops `atLeast` times in all. */
const dropsHeard = (page, atLeast = 1) =>
  page.waitForFunction(
    (n) => window.__standIn.calls.filter((c) => c.cmd === "plugin:event|listen" && c.args.event === "window:drag-drop").length >= n,
    atLeast,
  );

/**
 * Presses start and waits for the key notice's shake. The shake lasts half a second, which a
 * starved browser can pass before a poll looks, so an observer notes it when the page sets it.
 */
async function startAndSeeShake(page, screen) {
  await page.evaluate(() => {
    window.__shook = false;
    const prompt = '[data-testid="api-key-prompt"][data-shaking="true"]';
    new MutationObserver((_, observer) => {
      if (!document.querySelector(prompt)) return;
      window.__shook = true;
      observer.disconnect();
    }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["data-shaking"] });
  });
  await screen.getByTestId("start-button").click();
  await page.waitForFunction(() => window.__shook);
}

const at = { x: 10, y: 10 };
async function drop(page, paths, { enter = true } = {}) {
  if (enter) await emit(page, "window:drag-enter", { type: "enter", paths, position: at });
  await emit(page, "window:drag-drop", { type: "drop", paths, position: at });
}

const rowPaths = (screen) => screen.locator('[data-testid="file-row"]').evaluateAll((rows) => rows.map((r) => r.dataset.path));

describe("transcription file area", () => {
  it("dialog and drops add media once each; other kinds, drops without a drag and other modules' drops are ignored", async () => {
    const { context, page, screen, errors } = await open({
      "plugin:dialog|open": ["/m/a.mp4", "/m/b.wav"],
      probe_media: {
        $by: "path",
        cases: { "/m/b.wav": { $refuse: "no reader" }, "/m/a.mp4": ok({ duration: 65.4, file_size: 1 }), "/m/c.mkv": ok({ duration: 3725, file_size: 1 }) },
      },
    });
    await screen.getByTestId("drop-area").click();
    await screen.getByTestId("file-row").nth(1).waitFor();
    assert.deepEqual(await rowPaths(screen), ["/m/a.mp4", "/m/b.wav"]);

    await dropsHeard(page);
    await emit(page, "window:drag-enter", { type: "enter", paths: ["/m/c.mkv"], position: at });
    await screen.getByTestId("drop-overlay").waitFor();
    assert.equal(await screen.getByTestId("drop-overlay").textContent(), "Release to add files");
    await emit(page, "window:drag-drop", { type: "drop", paths: ["/m/a.mp4", "/m/notes.txt", "/m/c.mkv", "/m/c.mkv"], position: at });
    await screen.getByTestId("file-row").nth(2).waitFor();
    assert.equal(await screen.getByTestId("drop-overlay").count(), 0);
    assert.deepEqual(await rowPaths(screen), ["/m/a.mp4", "/m/b.wav", "/m/c.mkv"]);
    assert.equal(await screen.getByTestId("file-count").textContent(), "Files added: 3");

    // Durations: probed once each, a failed probe shows no time.
    await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="file-duration"]')].map((d) => d.textContent).join() === "1:05,--:--,1:02:05");
    const probed = (await callsOf(page, "probe_media")).map((c) => c.args.path);
    assert.deepEqual([...probed].sort(), ["/m/a.mp4", "/m/b.wav", "/m/c.mkv"]);

    await drop(page, ["/m/d.mp4"], { enter: false });
    await drop(page, ["/m/only.txt"]);
    // Another module shown: the workspace stops listening and sees nothing.
    await page.getByRole("button", { name: "Task Center" }).click();
    await page.locator('[data-screen="task-center"]').waitFor();
    await drop(page, ["/m/e.mp4"]);
    await show(page, "Transcription");
    await dropsHeard(page, 2);
    assert.deepEqual(await rowPaths(screen), ["/m/a.mp4", "/m/b.wav", "/m/c.mkv"]);

    // Reordering with the pointer: the first row dropped below the third.
    const first = screen.getByTestId("file-row").first();
    const box = await first.boundingBox();
    await page.mouse.move(box.x + 40, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + 40, box.y + box.height * 2.8, { steps: 4 });
    assert.equal(await page.getByTestId("file-row-floating").evaluate((e) => e.style.opacity), "0.78");
    assert.equal(await screen.locator('[data-testid="file-row"][data-path="/m/a.mp4"]').evaluate((e) => e.style.opacity), "0.3");
    await page.mouse.up();
    assert.deepEqual(await rowPaths(screen), ["/m/b.wav", "/m/c.mkv", "/m/a.mp4"]);

    await screen.getByRole("button", { name: "Clear" }).click();
    await screen.getByTestId("drop-area").waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });
});

async function queueByDialog(page, screen, paths) {
  await answer(page, "plugin:dialog|open", paths);
  const before = await screen.getByTestId("file-row").count();
  if (before === 0) await screen.getByTestId("drop-area").click();
  else await screen.getByRole("button", { name: "Add Files" }).click();
  await screen.getByTestId("file-row").nth(before + paths.length - 1).waitFor();
}

const outputTab = (screen) => screen.getByRole("tab", { name: "Output" }).click();
const checked = (loc) => loc.getAttribute("data-state").then((s) => s === "checked");

describe("transcription form", () => {
  it("audio input disables burn-in; subtitles cannot go while alone; custom mode rules", async () => {
    const { context, page, screen } = await open();
    await queueByDialog(page, screen, ["/m/a.mp4"]);
    await outputTab(screen);
    const burn = screen.getByTestId("out-burn-in");
    await burn.click();
    assert.equal(await checked(burn), true);
    await queueByDialog(page, screen, ["/m/talk.mp3"]);
    assert.equal(await checked(burn), false);
    assert.equal(await burn.isDisabled(), true);

    await screen.getByTestId("out-subtitles").click();
    await page.getByText("Keep at least one output").waitFor();
    assert.equal(await checked(screen.getByTestId("out-subtitles")), true);

    await screen.getByRole("tab", { name: "Transcribe" }).click();
    await screen.getByRole("radio", { name: "Custom" }).click();
    await page.getByText("Customize analysis and refinement").waitFor();
    await screen.getByTestId("refinement-none").click();
    await screen.getByTestId("pre-analysis").click();
    assert.equal(await checked(screen.getByTestId("refinement-audio")), true);
    assert.equal(await screen.getByTestId("refinement-none").isDisabled(), true);
    await screen.getByTestId("refinement-text").click();
    await screen.getByRole("radio", { name: "Fast" }).click();
    await screen.getByRole("radio", { name: "Custom" }).click();
    assert.equal(await checked(screen.getByTestId("refinement-text")), true);
    assert.equal(await checked(screen.getByTestId("pre-analysis")), true);
    await context.close();
  });

  it("the burn-in dialog edits the shared burn style; no system font blocks the start", async () => {
    const { context, page, screen } = await open();
    await queueByDialog(page, screen, ["/m/a.mp4"]);
    await outputTab(screen);
    await screen.getByTestId("out-burn-in").click();
    await screen.getByTestId("burn-font-problem").getByText("No fonts found. Install a font in your operating system, then refresh.").waitFor();
    assert.equal(await screen.getByTestId("start-button").isDisabled(), true);
    // The reason stays by the disabled button on the first tab, in view.
    await screen.getByRole("tab", { name: "Transcribe" }).click();
    const reason = screen.getByTestId("burn-font-problem");
    assert.equal(await reason.isVisible(), true);
    assert.equal(await screen.getByTestId("start-button").getAttribute("aria-describedby"), await reason.getAttribute("id"));
    const [reasonBox, buttonBox, view] = await page.evaluate(() => {
      const box = (e) => e.getBoundingClientRect().toJSON();
      return [box(document.querySelector("[data-testid=burn-font-problem]")), box(document.querySelector("[data-testid=start-button]")), window.innerHeight];
    });
    assert.ok(reasonBox.bottom <= buttonBox.top && buttonBox.top - reasonBox.bottom < 40 && reasonBox.bottom <= view, JSON.stringify({ reasonBox, buttonBox }));
    await outputTab(screen);
    await screen.getByTestId("burn-settings-button").click();
    const dialog = page.getByTestId("burn-in-dialog");
    await dialog.waitFor();
    // Layout sizes: the opening animation scales the box for a moment.
    assert.deepEqual(await dialog.evaluate((e) => [e.offsetWidth, e.offsetHeight]), [380, 580]);
    const size = dialog.getByLabel("Font Size");
    await size.fill("64");
    await size.press("Tab");
    await page.waitForFunction(() => JSON.parse(localStorage.getItem("subtitle-burn-settings") ?? "{}").state?.style?.font_size === 64);
    await dialog.getByRole("button", { name: "Confirm" }).click();
    await dialog.waitFor({ state: "detached" });
    await context.close();
  });

  it("the video settings dialog shows the font last chosen on the burn-in screen", async () => {
    const font = (i, family) => ({ id: `font-${i}`, family, display_name: family, source: "system", path: `/f/${i}.ttf`, font_index: 0, search_names: [] });
    const { context, page, screen } = await open({ list_subtitle_burn_fonts: ok([font(0, "DejaVu Sans"), font(1, "DejaVu Serif")]) });
    await queueByDialog(page, screen, ["/m/a.mp4"]);
    await outputTab(screen);
    await screen.getByTestId("out-burn-in").click();
    // The form has resolved its font before the burn-in screen changes it.
    await screen.getByTestId("burn-settings-button").click();
    const dialog = page.getByTestId("burn-in-dialog");
    await dialog.getByRole("button", { name: "DejaVu Sans" }).waitFor();
    await dialog.getByRole("button", { name: "Confirm" }).click();
    await dialog.waitFor({ state: "detached" });

    await page.getByRole("button", { name: "Subtitle Burn" }).click();
    const burn = page.getByTestId("subtitle-burn-view");
    await burn.getByRole("button", { name: "DejaVu Sans" }).click();
    await page.getByRole("option", { name: "DejaVu Serif" }).click();
    await burn.getByRole("button", { name: "DejaVu Serif" }).waitFor();

    await show(page, "Transcription");
    await screen.getByTestId("burn-settings-button").click();
    await dialog.getByRole("button", { name: "DejaVu Serif" }).waitFor();
    await context.close();
  });

  it("a style edit in the video settings dialog survives the next edit on the burn-in screen", async () => {
    const { context, page, screen } = await open();
    // The burn-in screen is mounted (and has read the style) before the dialog edits it.
    await page.getByRole("button", { name: "Subtitle Burn" }).click();
    const burn = page.getByTestId("subtitle-burn-view");
    await burn.waitFor();
    await show(page, "Transcription");
    await queueByDialog(page, screen, ["/m/a.mp4"]);
    await outputTab(screen);
    await screen.getByTestId("out-burn-in").click();
    await screen.getByTestId("burn-settings-button").click();
    const dialog = page.getByTestId("burn-in-dialog");
    await dialog.getByLabel("Font Size").fill("64");
    await dialog.getByLabel("Font Size").press("Tab");
    await dialog.getByRole("button", { name: "Confirm" }).click();
    await dialog.waitFor({ state: "detached" });

    await page.getByRole("button", { name: "Subtitle Burn" }).click();
    assert.equal(await burn.getByLabel("Font Size").inputValue(), "64");
    await burn.getByRole("spinbutton", { name: "Outline", exact: true }).fill("4");
    await burn.getByRole("spinbutton", { name: "Outline", exact: true }).press("Tab");
    const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem("subtitle-burn-settings") ?? "{}").state?.style);
    await page.waitForFunction(() => JSON.parse(localStorage.getItem("subtitle-burn-settings") ?? "{}").state?.style?.outline_width === 4);
    const style = await stored();
    assert.deepEqual([style.font_size, style.outline_width], [64, 4]);
    await context.close();
  });

  it("the second of three files failing: one group, the third unsent, one toast, all three listed", async () => {
    const created = ok({ group: { id: "g1" }, subtasks: [] });
    const refused = { success: false, data: null, error: { code: "INTERNAL", message: "boom" } };
    const { context, page, screen } = await open({ create_ai_task_group: { $seq: [created, refused, created] } });
    await queueByDialog(page, screen, ["/m/1.mp4", "/m/2.mp4", "/m/3.mp4"]);
    await screen.getByRole("radio", { name: "Fast" }).click();
    // The page's first list has asked for a pass of its own.
    await page.waitForFunction(() => window.__standIn.calls.some((c) => c.cmd === "start_ai_scheduler"));
    await screen.getByTestId("start-button").click();
    await page.getByText("Failed", { exact: true }).waitFor();
    const sent = (await callsOf(page, "create_ai_task_group")).map((c) => c.args.req.source_file);
    assert.deepEqual(sent, ["/m/1.mp4", "/m/2.mp4"]);
    assert.equal(await page.getByText("Failed", { exact: true }).count(), 1);
    assert.deepEqual(await rowPaths(screen), ["/m/1.mp4", "/m/2.mp4", "/m/3.mp4"]);
    assert.equal((await callsOf(page, "start_ai_scheduler")).length, 2);
    await context.close();
  });

  it("while files go out the button spins and ignores presses; a file added meanwhile stays", async () => {
    const { context, page, screen } = await open({ create_ai_task_group: "$hold" });
    await queueByDialog(page, screen, ["/m/1.mp4"]);
    await screen.getByRole("radio", { name: "Fast" }).click();
    await screen.getByTestId("start-button").click();
    await screen.getByTestId("start-spinner").waitFor();
    assert.equal(await screen.getByTestId("start-button").isDisabled(), true);
    await screen.getByTestId("start-button").dispatchEvent("click");
    await queueByDialog(page, screen, ["/m/late.mp4"]);
    assert.equal((await callsOf(page, "create_ai_task_group")).length, 1);
    await release(page, "create_ai_task_group", ok({ group: { id: "g1" }, subtasks: [] }));
    await screen.getByTestId("start-spinner").waitFor({ state: "detached" });
    assert.deepEqual(await rowPaths(screen), ["/m/late.mp4"]);
    assert.equal((await callsOf(page, "create_ai_task_group")).length, 1);
    await context.close();
  });

  it("Recent Tasks holds the three newest groups of its kind and leads to the task center's filter", async () => {
    const group = (id, source_type, created_at) => ({
      group: { id, status: "completed", source_type, source_file: `/m/${id}.mp4`, created_at, updated_at: 0 },
      subtasks: [],
    });
    const groups = [group("old", "media", 1), group("new", "media", 4), group("sub", "subtitle", 9), group("mid", "media", 3), group("two", "media", 2)];
    const { context, page, screen } = await open({ list_ai_task_groups: ok(groups) });
    const recent = screen.getByTestId("recent-tasks");
    await recent.getByTestId("task-row").nth(2).waitFor();
    assert.deepEqual(await recent.getByTestId("task-row").evaluateAll((rows) => rows.map((r) => r.dataset.groupId)), ["new", "mid", "two"]);
    await recent.getByRole("button", { name: "View All" }).click();
    await page.locator('[data-screen="task-center"]').waitFor();
    const filter = await page.evaluate(() => JSON.parse(localStorage.getItem("navigation-state")).state.moduleFunctions["task-center"]);
    assert.equal(filter, "transcribe");
    await context.close();
  });

  it("a missing key: the notice shakes, is emphasized, sends nothing and leads to the API keys tab", async () => {
    const { context, page, screen } = await open({ get_api_key_status: keys(false, false, false) });
    await queueByDialog(page, screen, ["/m/a.mp4"]);
    const notice = screen.getByTestId("api-key-prompt");
    await notice.getByText("OpenAI and Gemini API keys need to be set up").waitFor();
    assert.equal(await notice.getAttribute("data-emphasized"), null);
    await startAndSeeShake(page, screen);
    assert.equal(await notice.getAttribute("data-emphasized"), "true");
    await page.waitForSelector('[data-testid="api-key-prompt"]:not([data-shaking])');
    assert.equal((await callsOf(page, "create_ai_task_group")).length, 0);

    await screen.getByRole("button", { name: "Go to Settings →" }).click();
    await page.locator('[data-screen="settings"]').waitFor();
    const nav = await page.evaluate(() => JSON.parse(localStorage.getItem("navigation-state")).state.moduleFunctions.settings);
    assert.equal(nav, "api-keys");
    await context.close();
  });
});

describe("translation screen", () => {
  it("a drop holding media opens the alert and adds nothing; subtitles alone are added", async () => {
    const { context, page, screen } = await open({}, "Subtitle Translation");
    await dropsHeard(page);
    await drop(page, ["/s/a.srt", "/m/b.mp4"]);
    const alert = page.getByTestId("reject-alert");
    await alert.waitFor();
    assert.match(await alert.textContent(), /Unsupported file type.*Translate mode only accepts subtitle files\.\s*Use the Transcribe tab for media files\./s);
    await alert.getByRole("button", { name: "Confirm" }).click();
    assert.equal(await screen.getByTestId("file-row").count(), 0);
    await drop(page, ["/s/notes.txt"]);
    await drop(page, ["/s/a.srt", "/s/b.vtt"]);
    await screen.getByTestId("file-row").nth(1).waitFor();
    await page.getByTestId("reject-alert").waitFor({ state: "detached" });
    assert.equal(await screen.getByTestId("file-duration").count(), 0);
    assert.equal((await callsOf(page, "probe_media")).length, 0);
    await context.close();
  });

  it("formats keep one member, no Gemini key stops the start, and the target language survives a reload", async () => {
    const { context, page, screen } = await open({ get_api_key_status: keys(true, true, false) }, "Subtitle Translation");
    const form = screen.getByTestId("translate-form");
    await form.getByRole("button", { name: "VTT" }).click();
    await form.getByRole("button", { name: "SRT" }).click();
    await form.getByRole("button", { name: "VTT" }).click();
    await page.getByText("At least one output format is required").waitFor();
    assert.equal(await form.getByRole("button", { name: "SRT" }).getAttribute("aria-pressed"), "true");
    assert.equal(await form.getByRole("button", { name: "VTT" }).getAttribute("aria-pressed"), "false");

    await screen.getByTestId("target-language").click();
    await page.getByRole("option", { name: "日本語" }).click();
    await queueByDialog(page, screen, ["/s/a.srt"]);
    await screen.getByTestId("api-key-prompt").getByText("Gemini API key needs to be set up").waitFor();
    await startAndSeeShake(page, screen);
    assert.equal((await callsOf(page, "create_ai_task_group")).length, 0);

    await page.reload();
    await shellReady(page);
    const again = await show(page, "Subtitle Translation");
    assert.equal(await again.getByTestId("target-language").textContent(), "日本語");
    await context.close();
  });
});
