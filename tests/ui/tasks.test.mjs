// The task center in chromium: the store following pushed events, rows and their actions, the
// detail dialog, filters and the virtualised list, with the scripted shell stand-in.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { shellReady, startPages } from "./support/browser.mjs";
import { answer, callsOf, emit, installStandIn } from "./support/ipc-stand-in.mjs";

let pages;
before(async () => {
  pages = await startPages();
});
after(async () => {
  await pages?.close();
});

const ok = (data) => ({ success: true, data, error: null });

function group(id, { status = "completed", source_type = "media", created_at = 1000, subtasks } = {}) {
  return {
    group: { id, status, source_type, source_file: `/media/${id}.mp4`, created_at, updated_at: 0, metadata: { duration: 65, file_size: 2048 } },
    subtasks: subtasks ?? [
      {
        id: `${id}-s`,
        group_id: id,
        task_type: "transcribe",
        status: status === "processing" ? "processing" : status === "queued" ? "pending" : status,
        phase: null,
        options: { type: "transcribe" },
        output: status === "completed" ? { type: "transcription", srt_path: `/out/${id}.srt` } : null,
      },
    ],
  };
}

async function openTaskCenter(groups, answers = {}, language = null) {
  const context = await pages.newContext();
  if (language) await context.addInitScript((lng) => localStorage.setItem("i18nextLng", lng), language);
  await installStandIn(context, {
    answers: { list_ai_task_groups: ok(groups), start_ai_scheduler: ok("No schedulable pending subtasks"), ...answers },
    defaultAnswer: ok(null),
  });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${pages.origin}/`);
  await shellReady(page);
  await page.locator('[data-module="task-center"]').click();
  await page.locator('[data-screen="task-center"]').waitFor();
  return { context, page, errors };
}

// Other mounted screens (hidden) show the same rows in their recent-task lists.
const CENTER = '[data-screen="task-center"]';
const center = (page) => page.locator(CENTER);
const rows = (page) => center(page).locator('[data-testid="task-row"]');
const rowIds = (page) => page.$$eval(`${CENTER} [data-testid="task-row"]`, (rows) => rows.map((r) => r.dataset.groupId));

/** Holds list replies so the test can answer them in any order. */
const holdListReplies = (page) =>
  page.evaluate(() => {
    const ipc = window.__TARNWICK_IPC__;
    const post = ipc.post.bind(ipc);
    window.__heldLists = [];
    ipc.post = (text) => {
      const m = JSON.parse(text);
      if (m.cmd !== "list_ai_task_groups") return post(text);
      window.__standIn.calls.push({ cmd: m.cmd, args: m.args });
      window.__heldLists.push(m.id);
    };
  });
const answerHeld = (page, index, value) =>
  page.evaluate(([i, v]) => window.__TARNWICK_IPC__.receiver([{ kind: "reply", id: window.__heldLists[i], ok: true, value: v }]), [index, value]);

describe("events", () => {
  it("reloads on lifecycle events one read at a time, the last after the burst, live phases, check-next and the badge", async () => {
    const running = group("run", { status: "processing" });
    const { context, page, errors } = await openTaskCenter([running]);
    await rows(page).first().waitFor();
    assert.equal(await page.getByTestId("task-badge").textContent(), "1");
    const before = (await callsOf(page, "list_ai_task_groups")).length;
    assert.equal((await callsOf(page, "plugin:event|listen")).length >= 12, true);

    await holdListReplies(page);
    for (const name of [
      "ai-subtitles:group-created", "ai-subtitles:group-updated", "ai-subtitles:group-deleted", "ai-subtitles:subtask-updated",
      "ai-subtitles:subtask-completed", "ai-subtitles:subtask-failed", "ai-subtask:completed", "ai-subtask:failed",
      "ai-subtitles:group-updated", "ai-subtitles:group-created",
    ]) {
      await emit(page, name, { subtask_id: "run-s", status: "pending" });
    }
    // One read at a time: the burst asked once, and asks once more when that read is answered,
    // so the list shown is one read after the last event.
    assert.equal((await callsOf(page, "list_ai_task_groups")).length - before, 1);
    await answerHeld(page, 0, ok([running]));
    await page.waitForFunction(() => window.__heldLists.length === 2);
    await answerHeld(page, 1, ok([group("run", { status: "completed" })]));
    await center(page).getByTestId("task-status").filter({ hasText: "Completed" }).waitFor();
    assert.equal((await callsOf(page, "list_ai_task_groups")).length - before, 2);
    assert.equal(await page.getByTestId("task-badge").count(), 0);

    await answerHeld(page, 1, ok([]));
    await page.evaluate(() => window.__standIn.answer("list_ai_task_groups", null));
    assert.deepEqual(await rowIds(page), ["run"]);

    await context.close();
    const second = await openTaskCenter([running]);
    const p = second.page;
    await rows(p).waitFor();
    await emit(p, "ai-subtask:started", { subtask_id: "run-s", task_type: "transcribe" });
    await emit(p, "ai-subtask:progress", { subtask_id: "run-s", phase: "transcribing", phase_label: "", progress: 0.3, current_step: 3, total_steps: 8 });
    await center(p).getByTestId("task-status").filter({ hasText: "Transcribing 3/8" }).waitFor();
    await emit(p, "ai-subtask:check-next", { reason: "subtask_retry" });
    await p.waitForFunction(() => window.__standIn.calls.some((c) => c.cmd === "start_ai_scheduler"));
    assert.deepEqual(errors.concat(second.errors), []);
    await second.context.close();
  });
});

describe("rows and detail", () => {
  it("hover actions act without opening the dialog; the dialog follows reloads and closes on delete", async () => {
    const multi = group("multi", {
      status: "partial",
      created_at: 900,
      subtasks: [
        { id: "m-t", group_id: "multi", task_type: "transcribe_with_refine", status: "completed", phase: null, options: { type: "transcribe_with_refine" }, output: { type: "transcription", srt_path: "/out/multi.srt" } },
        { id: "m-x", group_id: "multi", task_type: "translate", status: "failed", phase: "translating", options: { type: "translate" }, error: { code: "TIMEOUT" } },
      ],
    });
    const { context, page } = await openTaskCenter([group("single", { created_at: 1000 }), multi]);
    const rows = center(page).locator('[data-testid="task-row"]');
    await rows.nth(1).waitFor();

    await rows.nth(0).hover();
    const names = await rows.nth(0).getByRole("button").evaluateAll((b) => b.map((e) => e.getAttribute("aria-label")));
    assert.deepEqual(names, ["Open File", "Reveal in Folder", "Delete Task"]);
    await rows.nth(0).getByRole("button", { name: "Reveal in Folder" }).click();
    await page.waitForFunction(() => window.__standIn.calls.some((c) => c.cmd === "reveal_item_in_dir"));
    assert.deepEqual((await callsOf(page, "reveal_item_in_dir"))[0].args, { path: "/out/single.srt" });
    assert.equal(await page.getByTestId("task-detail").count(), 0);

    await rows.nth(1).hover();
    await rows.nth(1).getByRole("button", { name: "Details" }).click();
    const detail = page.getByTestId("task-detail");
    await detail.waitFor();
    assert.equal(await detail.getByTestId("subtask-error").textContent(), "Request timed out");
    await detail.getByRole("button", { name: "Retry" }).click();
    await page.waitForFunction(() => window.__standIn.calls.some((c) => c.cmd === "retry_ai_subtask"));

    // A reload turns the failed card into a pending one while the dialog stays open.
    const retried = structuredClone(multi);
    retried.subtasks[1] = { ...retried.subtasks[1], status: "pending", phase: null, error: null };
    await page.evaluate((g) => window.__standIn.answer("list_ai_task_groups", { success: true, data: g, error: null }), [group("single"), retried]);
    await emit(page, "ai-subtitles:subtask-updated", { subtask_id: "m-x", status: "pending" });
    await detail.getByTestId("subtask-status").filter({ hasText: "Pending" }).waitFor();

    await page.evaluate((g) => window.__standIn.answer("list_ai_task_groups", { success: true, data: g, error: null }), [group("single")]);
    await emit(page, "ai-subtitles:group-deleted", { group_id: "multi" });
    await detail.waitFor({ state: "detached" });
    await context.close();
  });
});

describe("task center", () => {
  it("filters, counts and clears failed tasks of the filter only", async () => {
    const groups = [
      group("m-failed", { status: "failed", created_at: 50 }),
      group("s-failed", { status: "failed", source_type: "subtitle", created_at: 40 }),
      group("s-cancelled", { status: "cancelled", source_type: "subtitle", created_at: 30 }),
      group("s-done", { source_type: "subtitle", created_at: 20 }),
      group("b-done", { source_type: "subtitle_burn", created_at: 10 }),
    ];
    const { context, page } = await openTaskCenter(groups);
    await rows(page).nth(4).waitFor();
    assert.deepEqual(await center(page).getByTestId("count").allTextContents(), ["5", "1", "3", "1"]);
    await center(page).getByRole("tab", { name: /Subtitle Translation/ }).click();
    assert.deepEqual(await rowIds(page), ["s-failed", "s-cancelled", "s-done"]);
    await page.evaluate(() => window.__standIn.answer("list_ai_task_groups", "$never"));
    await center(page).getByRole("button", { name: "Clear Failed Tasks" }).click();
    await page.waitForFunction(() => window.__standIn.calls.filter((c) => c.cmd === "delete_ai_task_group").length === 2);
    const deleted = (await callsOf(page, "delete_ai_task_group")).map((c) => c.args.groupId);
    assert.deepEqual(deleted, ["s-failed", "s-cancelled"]);
    await page.waitForFunction(() => document.querySelectorAll('[data-screen="task-center"] [data-testid="task-row"]').length === 1);
    assert.equal(await center(page).getByRole("button", { name: "Clear Failed Tasks" }).isDisabled(), true);
    assert.deepEqual(await center(page).getByTestId("count").allTextContents(), ["3", "1", "1", "1"]);
    // The filter is kept for the next start.
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("navigation-state")).state.moduleFunctions["task-center"]);
    assert.equal(stored, "translate");
    await context.close();
  });

  it("with 1,000 groups only the visible rows plus the overscan are in the page, and the top fades once scrolled", async () => {
    const groups = Array.from({ length: 1000 }, (_, i) => group(`g${i}`, { created_at: 100_000 - i }));
    const { context, page } = await openTaskCenter(groups);
    await rows(page).first().waitFor();
    const viewport = center(page).locator('[data-testid="task-scroll"] [data-radix-scroll-area-viewport]');
    const height = await viewport.evaluate((e) => e.clientHeight);
    const visible = Math.ceil(height / 48) + 1;
    assert.ok((await rowIds(page)).length <= visible + 5);
    await viewport.evaluate((e) => (e.scrollTop = 24_000));
    await page.waitForFunction(() => document.querySelector('[data-screen="task-center"] [data-testid="task-row"][data-group-id="g500"]'));
    const ids = await rowIds(page);
    assert.ok(ids.length <= visible + 10, `${ids.length} rows for ${visible} visible`);
    assert.equal(await center(page).getByTestId("task-scroll").getAttribute("data-scrolled"), "true");
    await context.close();
  });
});

describe("queue and final states", () => {
  it("the first list of a page asks for a scheduler pass, once, with no event needed", async () => {
    const queued = Array.from({ length: 120 }, (_, i) => group(`q${i}`, { status: "queued", created_at: 5000 - i }));
    const { context, page } = await openTaskCenter(queued);
    await page.waitForFunction(() => window.__standIn.calls.some((c) => c.cmd === "start_ai_scheduler"));
    const order = (await callsOf(page)).map((c) => c.cmd).filter((c) => c === "list_ai_task_groups" || c === "start_ai_scheduler");
    assert.equal(order[0], "list_ai_task_groups");
    assert.equal(await page.getByTestId("task-badge").textContent(), "99+");
    // Reloads of the same page do not ask again; a reloaded page does.
    await emit(page, "ai-subtitles:group-updated", { group_id: "q0" });
    await page.waitForFunction(() => window.__standIn.calls.filter((c) => c.cmd === "list_ai_task_groups").length >= 2);
    assert.equal((await callsOf(page, "start_ai_scheduler")).length, 1);
    await page.reload();
    await shellReady(page);
    await page.waitForFunction(() => window.__standIn.calls.some((c) => c.cmd === "start_ai_scheduler"));
    await context.close();
  });

  it("retry is offered on failed, skipped and cancelled subtasks, and work waiting for the cooldown says when it starts", async () => {
    const now = Math.floor(Date.now() / 1000);
    const card = (id, status, extra = {}) => ({
      id, group_id: "mixed", task_type: "translate", status, phase: null, options: { type: "translate" }, output: null, required_keys: ["gemini"], ...extra,
    });
    const cooldown = { code: "GEMINI_UNAVAILABLE", message: "Gemini service cooldown is active, skipping translation for about 600s." };
    const mixed = group("mixed", {
      status: "partial",
      subtasks: [
        { ...card("t", "completed"), task_type: "transcribe", options: { type: "transcribe" }, output: { type: "transcription", srt_path: "/out/mixed.srt" } },
        card("failed", "failed", { error: { code: "TIMEOUT", message: "timed out" }, completed_at: now }),
        card("skipped", "skipped", { error: cooldown, completed_at: now }),
        card("cancelled", "cancelled", { completed_at: now }),
        card("pending", "pending", { depends_on: "t" }),
        card("behind", "pending", { depends_on: "failed" }),
      ],
    });
    const { context, page } = await openTaskCenter([mixed], { get_gemini_cooldown: ok({ resume_at: now + 600 }) });
    await rows(page).first().click();
    const detail = page.getByTestId("task-detail");
    await detail.waitFor();
    const offers = await detail.getByTestId("subtask-card").evaluateAll((cards) =>
      cards.map((c) => [c.dataset.subtaskId, !!c.querySelector('button[aria-label="Retry"]')]),
    );
    assert.deepEqual(Object.fromEntries(offers), { t: false, failed: true, skipped: true, cancelled: true, pending: false, behind: false });
    // A step that could start but for the cooldown says when it will; one behind an unfinished
    // step, and a row skipped before, say nothing of it.
    const note = detail.locator('[data-subtask-id="pending"] [data-testid="subtask-cooldown"]');
    const end = new Date((now + 600) * 1000);
    const hhmm = `${String(end.getHours()).padStart(2, "0")}:${String(end.getMinutes()).padStart(2, "0")}`;
    assert.match(await note.textContent(), new RegExp(`at \\d{4}/\\d{2}/\\d{2} ${hhmm}`));
    assert.equal(await detail.locator('[data-testid="subtask-cooldown"]').count(), 1);
    // The back end says the cooldown is over: the note goes.
    await emit(page, "ai-subtitles:gemini-cooldown", { resume_at: null });
    await note.waitFor({ state: "detached" });
    for (const id of ["skipped", "cancelled"]) {
      await detail.locator(`[data-subtask-id="${id}"]`).getByRole("button", { name: "Retry" }).click();
    }
    await page.waitForFunction(() => window.__standIn.calls.filter((c) => c.cmd === "retry_ai_subtask").length === 2);
    assert.deepEqual((await callsOf(page, "retry_ai_subtask")).map((c) => c.args.subtaskId), ["skipped", "cancelled"]);
    await context.close();
  });

  it("a fallback offers Refine again, and the steps made from its first pass say so and run again once it is refined", async () => {
    const card = (id, task_type, status, extra = {}) => ({ id, group_id: "fb", task_type, status, phase: null, options: { type: task_type }, output: null, ...extra });
    const twrOptions = { type: "transcribe_with_refine", refinement_mode: "text", glossary_mode: "off", enable_speakers: false };
    const fellBack = {
      type: "transcription",
      srt_path: "/out/demo.srt",
      first_pass_kept: true,
      warning: "Refinement failed for 2 of 2 chunks (Gemini was unavailable); first-pass subtitles saved",
      warning_codes: [{ code: "REFINEMENT_FAILED", params: { reason: "unavailable" } }],
    };
    const fromFirstPass = (extra) => ({
      warning: "Made from the first-pass transcription, whose refinement fell back.",
      warning_codes: [{ code: "MADE_FROM_FIRST_PASS", params: {} }],
      ...extra,
    });
    const steps = (twrOutput) => [
      card("twr", "transcribe_with_refine", "completed", { options: twrOptions, output: twrOutput }),
      card("tr", "translate", "completed", { depends_on: "twr", output: fromFirstPass({ type: "translation", translated_srt_path: "/out/demo.fr.srt", target_language: "fr" }) }),
      card("burn", "burn_in", "completed", {
        depends_on: "tr",
        output: fromFirstPass({ type: "subtitle_burn", output_video_path: "/out/demo.burned.mp4", video_path: "/media/fb.mp4", subtitle_path: "/out/demo.fr.srt" }),
      }),
    ];
    const fallback = group("fb", { status: "completed", subtasks: steps(fellBack) });
    const refined = group("fb", { status: "completed", subtasks: steps({ type: "transcription", srt_path: "/out/demo.srt" }) });
    const { context, page, errors } = await openTaskCenter([fallback], {
      refine_ai_subtask_again: ok({ ...fallback.subtasks[0], status: "pending" }),
      retry_ai_subtask: ok({}),
    });
    await rows(page).first().click();
    const detail = page.getByTestId("task-detail");
    await detail.waitFor();
    const at = (id) => detail.locator(`[data-subtask-id="${id}"]`);
    for (const id of ["tr", "burn"]) {
      assert.equal(await at(id).getByTestId("subtask-status").textContent(), "Completed with warnings");
      // The worded sentence is the stored one: no "Details" repeating it.
      assert.equal(await at(id).getByTestId("subtask-warning").textContent(), "Made from the first-pass transcription, whose refinement fell back.");
      assert.equal(await at(id).getByRole("button", { name: "Run again on the refined subtitles" }).count(), 0);
    }
    // The list read after the press finds the transcription refined.
    await answer(page, "list_ai_task_groups", ok([refined]));
    await at("twr").getByRole("button", { name: "Refine again" }).click();
    await page.waitForFunction(() => window.__standIn.calls.some((c) => c.cmd === "refine_ai_subtask_again"));
    assert.deepEqual((await callsOf(page, "refine_ai_subtask_again")).map((c) => c.args), [{ subtaskId: "twr" }]);
    // The list read after it shows the transcription refined: its card reads Completed, and the
    // steps made from the first pass run again, the translation before its burn-in.
    await at("twr").getByTestId("subtask-status").filter({ hasText: /^Completed$/ }).waitFor();
    assert.equal(await at("twr").getByRole("button", { name: "Refine again" }).count(), 0);
    await at("burn").getByRole("button", { name: "Run again on the refined subtitles" }).click();
    await page.waitForFunction(() => window.__standIn.calls.filter((c) => c.cmd === "retry_ai_subtask").length === 2);
    assert.deepEqual((await callsOf(page, "retry_ai_subtask")).map((c) => c.args.subtaskId), ["tr", "burn"]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("the card says what went wrong: warnings, causes, interruptions, skips, waits and refusals", async () => {
    const card = (id, task_type, status, extra = {}) => ({ id, group_id: "why", task_type, status, phase: null, options: { type: task_type }, output: null, ...extra });
    const twrOptions = { type: "transcribe_with_refine", refinement_mode: "text", glossary_mode: "off", enable_speakers: false };
    const note = "Refinement failed (API error (503): provider_status=UNAVAILABLE); first-pass subtitles saved";
    const why = group("why", {
      status: "partial",
      subtasks: [
        card("twr", "transcribe_with_refine", "completed", {
          options: twrOptions,
          output: { type: "transcription", srt_path: "/out/demo clip(1).srt", vtt_path: "/out/demo clip(1).vtt", warning: note },
        }),
        card("tr", "translate", "failed", {
          depends_on: "twr",
          error: { code: "UNKNOWN_ERROR", message: "the file is not UTF-8 text; save it as UTF-8\nsecond line", user_message: "Processing failed: the file is not UTF-8 text" },
        }),
        card("burn", "burn_in", "skipped", { depends_on: "tr" }),
        card("doc", "transcript", "cancelled", { depends_on: "twr", error: { code: "INTERRUPTED", message: "Task was interrupted when the app closed previously" } }),
      ],
    });
    const busy = group("busy", { status: "processing", created_at: 900 });
    const refused = { success: false, data: null, error: { code: "CONFLICT", message: "The subtask's previous run is still stopping; try again in a moment" } };
    const { context, page } = await openTaskCenter([why, busy], { retry_ai_subtask: { $seq: [refused, ok({}), ok({})] } });
    await rows(page).first().click();
    const detail = page.getByTestId("task-detail");
    await detail.waitFor();
    const at = (id) => detail.locator(`[data-subtask-id="${id}"]`);

    assert.equal(await at("twr").getByTestId("subtask-status").textContent(), "Completed with warnings");
    assert.equal(await at("twr").getByTestId("subtask-warning").textContent(), note);
    assert.equal(await at("twr").locator('[data-phase="refining"]').getAttribute("data-status"), "failed");
    assert.deepEqual(await at("twr").getByTestId("subtask-output-name").allTextContents(), ["demo clip(1).srt", "demo clip(1).vtt"]);
    assert.equal(await at("tr").getByTestId("subtask-error-detail").textContent(), "the file is not UTF-8 text; save it as UTF-8");
    assert.equal(await at("burn").getByTestId("subtask-skip-reason").textContent(), "Waits for Translate, which failed");
    assert.match(await at("doc").getByTestId("subtask-error").textContent(), /^Interrupted when Tarnwick closed$/);
    assert.equal(await at("doc").getByTestId("subtask-status").textContent(), "Interrupted");

    // Ctrl+, behind the open dialog does nothing.
    await page.keyboard.press("Control+,");
    assert.equal(await detail.isVisible(), true);
    assert.equal(await page.locator('[data-screen="task-center"]').isVisible(), true);

    // A refused retry says why; the chain retries the failed dependency first, then the skipped one.
    await at("doc").getByRole("button", { name: "Retry" }).click();
    // The open dialog hides the rest of the page from the accessibility tree, so by its test id.
    await page.getByTestId("toaster").getByText("The subtask's previous run is still stopping; try again in a moment").waitFor();
    await at("burn").getByRole("button", { name: "Retry with Translate" }).click();
    await page.waitForFunction(() => window.__standIn.calls.filter((c) => c.cmd === "retry_ai_subtask").length === 3);
    assert.deepEqual((await callsOf(page, "retry_ai_subtask")).map((c) => c.args.subtaskId), ["doc", "tr", "burn"]);

    // One Escape closes the dialog, also while Tab has put a card button's tooltip up (the
    // tooltip, the topmost layer, hears the key first): opened afresh, the first Tab reaches
    // the first card's first button.
    await page.keyboard.press("Escape");
    await detail.waitFor({ state: "detached" });
    await rows(page).first().click();
    await detail.waitFor();
    const tooltip = page.locator('[data-radix-popper-content-wrapper] [data-state$="-open"]');
    await page.keyboard.press("Tab");
    await tooltip.waitFor();
    await page.keyboard.press("Escape");
    await detail.waitFor({ state: "detached" });
    await tooltip.waitFor({ state: "detached" });

    // A running card shows what its phase is doing, such as a rate-limit wait.
    await emit(page, "ai-subtask:started", { subtask_id: "busy-s", task_type: "transcribe" });
    await emit(page, "ai-subtask:progress", { subtask_id: "busy-s", phase: "transcribing", phase_label: "", progress: 0.4, message: "Waiting for the speech service's rate limit; resumes at 14:03" });
    await rows(page).nth(1).click();
    await detail.waitFor();
    await detail.getByTestId("subtask-progress-message").getByText("Waiting for the speech service's rate limit; resumes at 14:03").waitFor();
    await context.close();
  });

  it("an upload that reached Gemini with nothing leaves its step failed and the analysis skipped at once, through the whole wait", async () => {
    const planned = ["preparing", "extracting", "transcribing", "uploading", "analyzing", "refining", "saving"];
    const twr = { ...group("outage", { status: "processing" }).subtasks[0], task_type: "transcribe_with_refine", options: { type: "transcribe_with_refine" }, planned_phases: planned };
    const { context, page } = await openTaskCenter([group("outage", { status: "processing", subtasks: [twr] })]);
    await rows(page).first().click();
    const detail = page.getByTestId("task-detail");
    await detail.waitFor();
    const shape = () =>
      detail.locator('[data-testid="phase-list"] li').evaluateAll((items) => items.map((li) => `${li.dataset.phase}:${li.dataset.status}`).join(" "));
    const id = "outage-s";
    await emit(page, "ai-subtask:started", { subtask_id: id, task_type: "transcribe_with_refine", planned_phases: planned });
    await emit(page, "ai-subtask:progress", { subtask_id: id, phase: "transcribing", progress: 0.2 });
    await emit(page, "ai-subtask:progress", { subtask_id: id, phase: "uploading", progress: 0.25, message_notice: { code: "UPLOADING_AUDIO", params: {} } });
    await emit(page, "ai-subtask:progress", { subtask_id: id, phase: "uploading", progress: 0.35, message_notice: { code: "UPLOADED_AUDIO_PARTLY", params: { done: 0, total: 2 } } });
    await page.waitForFunction(() => document.querySelector('[data-phase="analyzing"]')?.dataset.status === "skipped");
    assert.equal(await shape(), "preparing:completed extracting:completed transcribing:processing uploading:failed analyzing:skipped refining:pending saving:pending");
    // The refinement then waits out Gemini's pause: still no tick on either, and no spinner on the wait.
    await emit(page, "ai-subtask:progress", {
      subtask_id: id, phase: "refining", progress: 0.5, notice: { code: "GEMINI_COOLDOWN_WAIT", params: { time: "14:05:00" } },
    });
    await page.waitForFunction(() => document.querySelector('[data-phase="refining"]')?.dataset.status === "waiting");
    assert.equal(await shape(), "preparing:completed extracting:completed transcribing:completed uploading:failed analyzing:skipped refining:waiting saving:pending");
    assert.equal(await detail.locator(".animate-spin").count(), 0);
    await detail.getByTestId("subtask-progress-message").getByText("resuming at 14:05:00", { exact: false }).waitFor();
    await emit(page, "ai-subtask:completed", { subtask_id: id });
    await page.waitForFunction(() => document.querySelector('[data-phase="saving"]')?.dataset.status === "completed");
    assert.match(await shape(), /uploading:failed analyzing:skipped refining:completed saving:completed$/);
    await context.close();
  });

  it("no card under a transcription that may not run again offers a Retry, and one held until a reset says when", async () => {
    const now = Math.floor(Date.now() / 1000);
    const under = (id, failure) =>
      group(id, {
        status: "failed",
        subtasks: [
          { id: `${id}-t`, group_id: id, task_type: "transcribe", status: "failed", phase: null, options: { type: "transcribe" }, output: null, error: failure },
          { id: `${id}-x`, group_id: id, task_type: "transcript", status: "skipped", phase: null, options: { type: "transcript" }, output: null, depends_on: `${id}-t` },
          { id: `${id}-r`, group_id: id, task_type: "translate", status: "skipped", phase: null, options: { type: "translate" }, output: null, depends_on: `${id}-x` },
        ],
      });
    const quota = under("quota", { code: "QUOTA_EXCEEDED", message: "daily limit", provider: "groq", retry_at: now + 3600 });
    const pipe = { ...under("pipe", { code: "INPUT_NOT_REGULAR_FILE", message: "not a regular file" }), group: { ...under("pipe").group, created_at: 900 } };
    const { context, page } = await openTaskCenter([quota, pipe]);
    const detail = page.getByTestId("task-detail");
    for (const [index, name, held] of [[0, "quota", true], [1, "pipe", false]]) {
      await rows(page).nth(index).click();
      await detail.waitFor();
      await detail.locator(`[data-subtask-id="${name}-r"]`).getByTestId("subtask-skip-reason").waitFor();
      const retries = await detail.locator("button[aria-label]").evaluateAll((buttons) => buttons.map((b) => b.getAttribute("aria-label")).filter((l) => l.startsWith("Retry")));
      assert.deepEqual(retries, [], name);
      // The cards below a used-up day say when the retry opens; a pipe stays a pipe.
      assert.equal(await detail.getByTestId("subtask-retry-held").count(), held ? 2 : 0, name);
      if (held) assert.match(await detail.getByTestId("subtask-retry-held").first().textContent(), /^Resets at .+; retry after that$/);
      await page.keyboard.press("Escape");
      await detail.waitFor({ state: "detached" });
    }
    assert.deepEqual(await callsOf(page, "retry_ai_subtask"), []);
    await context.close();
  });

  it("a retry held until a reset is offered on every card once the reset has passed", async () => {
    const soon = Math.floor(Date.now() / 1000) + 3;
    const failure = { code: "QUOTA_EXCEEDED", message: "daily limit", provider: "groq", retry_at: soon };
    const held = group("soon", {
      status: "failed",
      subtasks: [
        { id: "soon-t", group_id: "soon", task_type: "transcribe", status: "failed", phase: null, options: { type: "transcribe" }, output: null, error: failure },
        { id: "soon-r", group_id: "soon", task_type: "translate", status: "skipped", phase: null, options: { type: "translate" }, output: null, depends_on: "soon-t" },
      ],
    });
    const { context, page } = await openTaskCenter([held]);
    await rows(page).first().click();
    const detail = page.getByTestId("task-detail");
    await detail.getByTestId("quota-reset").waitFor();
    assert.equal(await detail.locator('button[aria-label^="Retry"]').count(), 0);
    // Nobody touches the page: at the reset both cards offer their retry, and the notes go.
    await detail.locator('[data-subtask-id="soon-t"]').getByRole("button", { name: "Retry", exact: true }).waitFor();
    await detail.locator('[data-subtask-id="soon-r"]').getByRole("button", { name: "Retry with Transcribe" }).waitFor();
    assert.equal(await detail.getByTestId("quota-reset").count(), 0);
    assert.equal(await detail.getByTestId("subtask-retry-held").count(), 0);
    await context.close();
  });

  it("a translation queued behind a pause keeps its row in progress, and its card shows a wait, not a spinner", async () => {
    const sub = (id, task_type, status, extra = {}) => ({ id, group_id: "held", task_type, status, phase: null, options: { type: task_type }, output: null, ...extra });
    const held = group("held", {
      status: "partial",
      subtasks: [
        sub("held-t", "transcribe", "completed", { output: { type: "transcription", srt_path: "/out/held.srt" } }),
        sub("held-x", "transcript", "failed", { depends_on: "held-t", error: { code: "TIMEOUT", message: "timed out" } }),
        sub("held-r", "translate", "pending", { depends_on: "held-t", phase: "translating", required_keys: ["gemini"] }),
      ],
    });
    const { context, page } = await openTaskCenter([held]);
    const status = center(page).getByTestId("task-status");
    await status.filter({ hasText: "Queued" }).waitFor();
    assert.doesNotMatch(await status.textContent(), /Partial/);
    // A report from the run that went back to pending is no run of this one.
    await emit(page, "ai-subtask:progress", { subtask_id: "held-r", phase: "translating", notice: { code: "GEMINI_COOLDOWN_WAIT", params: { time: "14:05:00" } } });
    await rows(page).first().click();
    const detail = page.getByTestId("task-detail");
    const card = detail.locator('[data-subtask-id="held-r"]');
    await card.waitFor();
    assert.equal(await card.getByTestId("subtask-status").textContent(), "Pending");
    assert.equal(await card.locator(".animate-spin").count(), 0);
    assert.equal(await card.locator('[data-testid="phase-list"] [data-status="completed"]').count(), 0);
    await context.close();
  });

  it("after cancel the row shows its status and a late progress event moves nothing", async () => {
    const running = group("run", { status: "processing" });
    const { context, page } = await openTaskCenter([running]);
    const row = rows(page).first();
    await row.waitFor();
    await emit(page, "ai-subtask:started", { subtask_id: "run-s", task_type: "transcribe" });
    await emit(page, "ai-subtask:progress", { subtask_id: "run-s", phase: "transcribing", phase_label: "", progress: 0.9 });
    await center(page).getByTestId("task-status").filter({ hasText: "Transcribing 90%" }).waitFor();

    await page.evaluate((g) => window.__standIn.answer("list_ai_task_groups", { success: true, data: g, error: null }), [group("run", { status: "cancelled" })]);
    await row.hover();
    await row.getByRole("button", { name: "Cancel Task" }).click();
    await page.waitForFunction(() => window.__standIn.calls.some((c) => c.cmd === "cancel_ai_task_group"));
    await emit(page, "ai-subtitles:subtask-updated", { subtask_id: "run-s", status: "cancelled" });
    // The pointer is still on the row: the new status shows all the same.
    const status = center(page).getByTestId("task-status");
    await status.filter({ hasText: "Canceled" }).waitFor();
    assert.equal(await status.isVisible(), true);
    assert.equal(await row.getByTestId("task-actions").count(), 0);

    await emit(page, "ai-subtask:progress", { subtask_id: "run-s", phase: "transcribing", phase_label: "", progress: 0.95 });
    await row.click();
    const detail = page.getByTestId("task-detail");
    await detail.getByTestId("subtask-status").filter({ hasText: "Canceled" }).waitFor();
    assert.equal(await detail.locator('[data-testid="phase-list"] [data-status="processing"]').count(), 0);
    assert.equal(await detail.locator(".animate-spin").count(), 0);
    await context.close();
  });
});

describe("causes in the user's language", () => {
  const card = (id, fields) => ({ id, group_id: "why", phase: null, ...fields });
  const options = { type: "transcribe_with_refine", refinement_mode: "audio", glossary_mode: "on", enable_speakers: true };
  const fellBack = card("twr", {
    task_type: "transcribe_with_refine",
    status: "completed",
    options,
    output: {
      type: "transcription",
      srt_path: "/out/demo clip.srt",
      warning: "Refinement failed (Gemini is temporarily unavailable); first-pass subtitles saved",
      warning_codes: [{ code: "REFINEMENT_FAILED", params: { reason: "unavailable" } }],
    },
  });
  const refusedByGroq = card("groq", {
    task_type: "transcribe_with_refine",
    status: "failed",
    phase: "uploading",
    options,
    error: { code: "UNAUTHORIZED", message: "API error (401 Unauthorized): http_status=401 error_code=invalid_api_key provider=groq", provider: "groq", is_recoverable: false },
  });

  const translating = card("run", { task_type: "translate", status: "processing", options: { type: "translate" }, required_keys: ["gemini"] });

  for (const [language, warning, refused, progress] of [
    ["ja-JP", "調整に失敗しました（Gemini は一時的に利用できません）。最初の文字起こしの字幕を保存しました。", "Groq が API キーを拒否しました", "字幕を翻訳しています (2/5)"],
    ["fr-FR", "L'affinage a échoué (Gemini est temporairement indisponible) ; les sous-titres du premier passage ont été enregistrés.", "Groq a refusé la clé API", "Traduction des sous-titres (2/5)"],
  ]) {
    it(`a fallback, a refused key and a running step read in ${language}, the English under Details, and the key link opens Groq's key`, async () => {
      const why = group("why", { status: "partial", subtasks: [fellBack, refusedByGroq, translating] });
      const { context, page, errors } = await openTaskCenter([why], {}, language);
      await rows(page).first().click();
      const detail = page.getByTestId("task-detail");
      await detail.waitFor();
      const at = (id) => detail.locator(`[data-subtask-id="${id}"]`);
      // The running step's message is worded from its code and numbers, not the English sent beside it.
      await emit(page, "ai-subtask:started", { subtask_id: "run", task_type: "translate", planned_phases: ["preparing_translate", "translating", "saving"] });
      await emit(page, "ai-subtask:progress", {
        subtask_id: "run", phase: "translating", phase_label: "phases.translating", progress: 0.6, current_step: 2, total_steps: 5,
        message: "Translating subtitles (2/5)", message_notice: { code: "TRANSLATING_PARTS", params: { done: 2, total: 5 } },
      });
      await at("run").getByTestId("subtask-progress-message").filter({ hasText: new RegExp(`^${progress.replace(/[()]/g, "\\$&")}$`) }).waitFor();
      assert.equal(await at("twr").getByTestId("subtask-warning").locator("p").first().textContent(), warning);
      assert.equal(await at("twr").getByTestId("subtask-warning-detail").isVisible(), false);
      assert.match(await at("groq").getByTestId("subtask-error").locator("p").first().textContent(), new RegExp(`^${refused}$`));
      // The cross is on the speech service's phase, not on the Gemini upload beside it.
      assert.equal(await at("groq").locator('[data-phase="transcribing"]').getAttribute("data-status"), "failed");
      assert.equal(await at("groq").locator('[data-phase="uploading"]').getAttribute("data-status"), "pending");

      await at("groq").getByTestId("subtask-key-link").click();
      await page.locator('[data-settings-pane="api-keys"]').waitFor();
      await page.waitForFunction(() => document.activeElement?.closest("[data-provider-row]")?.getAttribute("data-provider-row") === "groq");
      assert.equal(await detail.isVisible(), false);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

