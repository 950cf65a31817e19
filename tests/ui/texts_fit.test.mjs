// Every status label and every control's text fits its box in all nine languages at the main
// window's smallest size (1024 x 768): nothing is cut to an ellipsis, clipped or pushed out of
// its control. Names the user chose (files, fonts, presets) carry their whole text in a title
// and may be shortened.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { scaled, shellReady, startPages } from "./support/browser.mjs";
import { answer, emit, installStandIn } from "./support/ipc-stand-in.mjs";

const LANGUAGES = ["en-US", "zh-CN", "zh-TW", "ja-JP", "ko-KR", "es-ES", "pt-BR", "fr-FR", "id-ID"];
const MIN_SIZE = { width: 1024, height: 768 };

let pages;
before(async () => {
  pages = await startPages();
});
after(async () => {
  await pages?.close();
});

const ok = (data) => ({ success: true, data, error: null });
const subtask = (id, group_id, status, task_type = "translate", extra = {}) => ({
  id, group_id, task_type, status, phase: null, options: { type: task_type }, output: null, created_at: 1, ...extra,
});
const group = (id, status, subtasks, created_at) => ({
  group: { id, status, source_type: "media", source_file: `/media/${id}.mp4`, created_at, updated_at: 1_700_000_000, metadata: { duration: 65, file_size: 2048 } },
  subtasks: subtasks ?? [subtask(`${id}-s`, id, status === "queued" ? "pending" : status, "transcribe")],
});
// One group per group status; the last holds one subtask per subtask status.
const GROUPS = [
  group("queued", "queued", null, 9),
  group("processing", "processing", null, 8),
  group("completed", "completed", [subtask("c-s", "completed", "completed", "transcribe", { output: { type: "transcription", srt_path: "/out/c.srt" } })], 7),
  group("failed", "failed", null, 6),
  group("cancelled", "cancelled", null, 5),
  group("partial", "partial", [
    subtask("p1", "partial", "completed", "transcribe", { output: { type: "transcription", srt_path: "/out/p.srt" } }),
    subtask("p2", "partial", "failed", "refine", { error: { code: "TIMEOUT", message: "timed out" } }),
    subtask("p3", "partial", "skipped"),
    subtask("p4", "partial", "cancelled", "transcript"),
    subtask("p5", "partial", "pending", "burn_in"),
    subtask("p6", "partial", "processing", "translate"),
  ], 10),
];

/** Texts in view that do not fit: clipped or ellipsised boxes, and text outside its control. */
function cutTexts() {
  const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden";
  const named = (e) => (e.closest("[title]")?.getAttribute("title") ?? "") !== "";
  // Texts for screen readers only are clipped on purpose; the task badge sits over its button's corner.
  const exempt = (e) => !!e.closest('.sr-only, [data-testid="task-badge"]');
  const found = [];
  const controls = document.querySelectorAll(
    'button, [role="tab"], [role="radio"], [role="switch"], [role="combobox"], [role="option"], label, [data-testid$="-status"], [data-testid="task-status"]',
  );
  for (const control of controls) {
    if (!shown(control) || control.closest("[aria-hidden='true']")) continue;
    const text = control.innerText.trim();
    if (text === "" || named(control)) continue;
    const box = control.getBoundingClientRect();
    for (const e of [control, ...control.querySelectorAll("*")]) {
      if (!shown(e) || exempt(e) || e.innerText?.trim() === "") continue;
      const style = getComputedStyle(e);
      const clips = style.overflowX !== "visible" || style.textOverflow === "ellipsis";
      if (clips && e.scrollWidth > e.clientWidth + 1) found.push(`${text} (cut to ${e.clientWidth}px of ${e.scrollWidth}px)`);
      if (clips && e.scrollHeight > e.clientHeight + 2 && style.overflowY !== "auto") found.push(`${text} (clipped to ${e.clientHeight}px of ${e.scrollHeight}px high)`);
    }
    const walker = document.createTreeWalker(control, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.textContent.trim() === "" || exempt(node.parentElement)) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      const outside = [...range.getClientRects()].some(
        (line) => line.width > 0 && (line.right > box.right + 1 || line.left < box.left - 1 || line.bottom > box.bottom + 2 || line.top < box.top - 2),
      );
      if (outside) {
        found.push(`${text} (outside its ${Math.round(box.width)}x${Math.round(box.height)} box)`);
        break;
      }
    }
  }
  return [...new Set(found)];
}

/** Open lists whose box is cut by a scrolling or clipping ancestor or by the window. */
function clippedPopups() {
  const found = [];
  for (const list of document.querySelectorAll('[role="listbox"]')) {
    const popup = list.parentElement.getBoundingClientRect();
    const bounds = [{ name: "window", top: 0, bottom: window.innerHeight }];
    for (let a = list.parentElement.parentElement; a; a = a.parentElement) {
      const style = getComputedStyle(a);
      if (style.overflowX !== "visible" || style.overflowY !== "visible") bounds.push({ name: a.getAttribute("data-testid") ?? a.tagName, ...a.getBoundingClientRect().toJSON() });
    }
    for (const b of bounds) {
      if (popup.bottom > b.bottom + 1 || popup.top < b.top - 1) {
        found.push(`list "${list.innerText.trim().split("\n")[0]}" (${Math.round(popup.top)}–${Math.round(popup.bottom)}) cut by ${b.name} (${Math.round(b.top)}–${Math.round(b.bottom)})`);
      }
    }
    for (const option of list.querySelectorAll('[role="option"]')) {
      const box = option.getBoundingClientRect();
      const over = [...option.querySelectorAll("*")].some((e) => {
        const r = e.getBoundingClientRect();
        return r.height > 0 && (r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5);
      });
      if (over) found.push(`option "${option.innerText.trim().split("\n")[0]}" runs out of its ${Math.round(box.height)}px row`);
    }
  }
  return found;
}

async function openIn(language) {
  const context = await pages.newContext({ viewport: MIN_SIZE, locale: language });
  await context.addInitScript((lng) => localStorage.setItem("i18nextLng", lng), language);
  await installStandIn(context, {
    answers: {
      list_ai_task_groups: ok(GROUPS),
      start_ai_scheduler: ok("ok"),
      get_api_key_status: ok({ configured: true, last_checked: null, key_prefix: "gsk_1234", key_suffix: "wxyz9876" }),
      "plugin:app|version": "0.8.10",
      probe_media: ok({ duration: 65, file_size: 1024 }),
      list_subtitle_burn_fonts: ok([{ id: "f", family: "DejaVu Sans", display_name: "DejaVu Sans", source: "system", path: "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", font_index: 0, search_names: [] }]),
      load_subtitle_burn_cues: ok({ cues: [], format: "srt", styled: false }),
    },
    defaultAnswer: ok(null),
  });
  const page = await context.newPage();
  await page.goto(`${pages.origin}/`);
  await shellReady(page);
  return { context, page };
}

const screenOf = (page, id) => page.locator(`[data-screen="${id}"]`);

/** Each view the walk reaches, in order: [name, how to get there from the one before]. */
const VIEWS = [
  ["transcription", async (page) => {
    await page.locator('[data-module="ai-transcribe"]').click();
    await answer(page, "plugin:dialog|open", ["/m/a-long-recording-name.mp4"]);
    await screenOf(page, "ai-transcribe").getByTestId("drop-area").click();
    await screenOf(page, "ai-transcribe").getByTestId("file-row").first().waitFor();
  }],
  ["transcription model list", async (page) => {
    await screenOf(page, "ai-transcribe").getByTestId("model-select").click();
    await page.getByRole("listbox").waitFor();
  }],
  ["transcription output", async (page) => {
    await page.keyboard.press("Escape");
    await screenOf(page, "ai-transcribe").getByRole("tab").nth(1).click();
  }],
  ["transcription last tab", (page) => screenOf(page, "ai-transcribe").getByRole("tab").last().click()],
  ["translation", (page) => page.locator('[data-module="ai-translate"]').click()],
  ["burn-in style", async (page) => {
    await page.locator('[data-module="subtitle-burn"]').click();
    await emit(page, "window:drag-drop", { type: "drop", paths: ["/m/clip.mp4", "/m/clip.srt"], position: { x: 300, y: 300 } });
    await page.getByTestId("burn-subtitle-slot-name").waitFor();
  }],
  ["burn-in font list", async (page) => {
    await page.getByTestId("subtitle-burn-view").getByRole("button", { name: "DejaVu Sans" }).click();
    await page.getByTestId("subtitle-burn-view").getByRole("listbox").waitFor();
  }],
  ["burn-in export", async (page) => {
    await page.keyboard.press("Escape");
    await page.getByTestId("subtitle-burn-view").getByRole("tab").nth(1).click();
  }],
  ["settings", async (page) => {
    await page.locator('[data-module="settings"]').click();
  }],
  ["settings api keys", (page) => page.locator('[data-settings-tab="api-keys"]').click()],
  ["settings about", (page) => page.locator('[data-settings-tab="about"]').click()],
  ["task center", async (page) => {
    await page.locator('[data-module="task-center"]').click();
    await screenOf(page, "task-center").locator('[data-testid="task-row"]').nth(5).waitFor();
  }],
  ["task detail", async (page) => {
    await screenOf(page, "task-center").locator('[data-group-id="partial"]').click();
    await page.getByTestId("task-detail").waitFor();
  }],
];

// Screen readers and fonts follow the page's lang: the language's own tag, the region only where
// it changes the script or the language.
const PAGE_LANG = { "zh-CN": "zh-CN", "zh-TW": "zh-TW", "pt-BR": "pt-BR" };

describe("texts and open lists fit at the smallest window", () => {
  it("the burn style panel shows that it scrolls, and Start Burn is no wider than the panel's controls", async () => {
    const { context, page } = await openIn("en-US");
    for (const [, reach] of VIEWS.slice(0, VIEWS.findIndex(([name]) => name === "burn-in style") + 1)) await reach(page);
    const view = page.getByTestId("subtitle-burn-view");
    const fit = await view.evaluate((root) => {
      const content = [...root.querySelectorAll("[data-font-picker-boundary]")].find((e) => e.getClientRects().length > 0);
      const tabs = root.querySelector('[role="tablist"]').getBoundingClientRect();
      const start = root.querySelector('[data-testid="burn-start"]').getBoundingClientRect();
      return {
        scrolls: content.scrollHeight > content.clientHeight,
        barHidden: getComputedStyle(content).scrollbarWidth === "none",
        startInside: start.left >= tabs.left - 0.5 && start.right <= tabs.right + 0.5,
      };
    });
    assert.deepEqual(fit, { scrolls: true, barHidden: false, startInside: true });
    await context.close();
  });

  for (const language of LANGUAGES) {
    it(`${language}: every status label and control text fits`, async () => {
      const { context, page } = await openIn(language);
      assert.equal(await page.evaluate(() => document.documentElement.lang), PAGE_LANG[language] ?? language.split("-")[0]);
      const cut = [];
      for (const [name, reach] of VIEWS) {
        await reach(page);
        // Let the last layout (fonts, animations) settle before measuring.
        await page.waitForTimeout(scaled(350));
        for (const text of await page.evaluate(cutTexts)) cut.push(`${name}: ${text}`);
        for (const text of await page.evaluate(clippedPopups)) cut.push(`${name}: ${text}`);
      }
      assert.deepEqual(cut, []);
      await context.close();
    });
  }
});
