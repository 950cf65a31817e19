// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, ok, fail, removeFakeShell, type FakeShell } from "../../test/fakeShell";

let shell: FakeShell;
let schedulerAnswer: unknown;
let listAnswer: () => unknown;

async function loadInShell() {
  vi.resetModules();
  schedulerAnswer = ok("Started processing subtasks: s1");
  listAnswer = () => ok([]);
  shell = installFakeShell((cmd) => {
    if (cmd === "list_ai_task_groups") return listAnswer();
    if (cmd === "start_ai_scheduler") return schedulerAnswer;
    return null;
  });
  const mod = await import("./index");
  void mod.subscribeTaskEvents();
  await vi.waitFor(() => expect(shell.callsOf("plugin:event|listen")).toHaveLength(12));
  return mod.useAiSubtitlesStore;
}

const flush = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  vi.spyOn(console, "log").mockImplementation(() => {});
});
afterEach(() => {
  vi.restoreAllMocks();
  removeFakeShell();
});

describe("task events", () => {
  it("subscribes to the twelve task events once, and to none outside the shell", async () => {
    const store = await loadInShell();
    const names = shell.callsOf("plugin:event|listen").map((c) => c.args.event);
    expect(new Set(names).size).toBe(12);
    expect(names).not.toContain("ai-subtitles:subtask-created");
    expect(names).not.toContain("ai-subtask:skipped");
    expect(store).toBeDefined();
    removeFakeShell();
    vi.resetModules();
    await (await import("./index")).subscribeTaskEvents();
    const late = installFakeShell(() => null);
    await flush();
    expect(late.calls).toEqual([]);
  });

  it("every lifecycle event asks for the list once", async () => {
    await loadInShell();
    const lifecycle = [
      "ai-subtitles:group-created",
      "ai-subtitles:group-updated",
      "ai-subtitles:group-deleted",
      "ai-subtitles:subtask-updated",
      "ai-subtitles:subtask-completed",
      "ai-subtitles:subtask-failed",
      "ai-subtask:completed",
      "ai-subtask:failed",
      "ai-subtitles:group-updated",
      "ai-subtitles:group-created",
    ];
    for (const [i, e] of lifecycle.entries()) {
      shell.emit(e, { subtask_id: "s1", status: "pending" });
      await vi.waitFor(() => expect(shell.callsOf("list_ai_task_groups")).toHaveLength(i + 1));
      await flush();
    }
  });

  it("a burst of events during a read makes one more read, which shows the last of them", async () => {
    const store = await loadInShell();
    const replies: ((v: unknown) => void)[] = [];
    listAnswer = () => new Promise((r) => replies.push(r));
    const group = (status: string) => ({ group: { id: "g", status, source_file: "/m/g.mp4" }, subtasks: [] });
    shell.emit("ai-subtitles:subtask-failed", { subtask_id: "s1" });
    for (let i = 0; i < 200; i++) shell.emit("ai-subtask:failed", { subtask_id: `s${i}` });
    await vi.waitFor(() => expect(replies).toHaveLength(1));
    replies[0](ok([group("processing")]));
    await vi.waitFor(() => expect(replies).toHaveLength(2));
    shell.emit("ai-subtitles:group-updated", {});
    replies[1](ok([group("failed")]));
    await vi.waitFor(() => expect(replies).toHaveLength(3));
    replies[2](ok([group("failed")]));
    await flush();
    expect(replies).toHaveLength(3);
    expect(store.getState().taskGroups.map((g) => g.group.status)).toEqual(["failed"]);
  });

  it("maps started and progress payloads into runtimes", async () => {
    const store = await loadInShell();
    const phases = (id: string) => store.getState().subtaskRuntimes[id]?.phases;
    shell.emit("ai-subtask:started", { subtask_id: "b", task_type: "BurnIn" });
    shell.emit("ai-subtask:started", { subtask_id: "u", task_type: "unknown" });
    shell.emit("ai-subtask:started", {
      subtask_id: "w",
      task_type: "transcribewithrefine",
      transcribe_with_refine_options: { refinement_mode: "none", glossary_mode: "off", enable_speakers: false },
      planned_phases: ["preparing", "extracting", "transcribing", "saving"],
    });
    expect(phases("b")!.map((p) => p.id)).toEqual(["preparing_video", "probing", "rendering", "verifying", "saving"]);
    expect(phases("u")!).toHaveLength(7);
    expect(phases("w")!.map((p) => p.id)).toEqual(["preparing", "extracting", "transcribing", "saving"]);

    shell.emit("ai-subtask:progress", {
      subtask_id: "b",
      group_id: "g",
      phase: "rendering",
      phase_label: "whatever",
      message: "frame 10",
      progress: 0.25,
      current_step: null,
      total_steps: null,
    });
    expect(phases("b")![2]).toEqual({
      id: "rendering",
      label: "phases.rendering",
      status: "processing",
      message: "frame 10",
      progress: 0.25,
      currentStep: null,
      totalSteps: null,
      notice: null,
      messageNotice: null,
    });
    // A wait's code and parameters are kept with the phase, and so is the message's own code.
    const notice = { code: "SPEECH_NO_ANSWER", params: { provider: "Groq", minutes: 2, attempt: 2, attempts: 4 } };
    const words = { code: "RENDERING_VIDEO", params: {} };
    shell.emit("ai-subtask:progress", { subtask_id: "b", phase: "rendering", message: "m", notice, message_notice: words });
    expect(phases("b")![2]).toMatchObject({ notice, messageNotice: words });
    // The next report without them clears both.
    shell.emit("ai-subtask:progress", { subtask_id: "b", phase: "rendering", message: "m" });
    expect(phases("b")![2]).toMatchObject({ notice: null, messageNotice: null });
    shell.emit("ai-subtask:progress", { subtask_id: "x", phase: "converting", phase_label: "phases.preparing" });
    expect(store.getState().subtaskRuntimes.x.currentPhase).toBe("converting");
    shell.emit("ai-subtask:stream-chunk", { subtask_id: "b", chunk_type: "text", content: "hi", metadata: { n: 1 } });
    expect(store.getState().subtaskRuntimes.b.streamChunks[0]).toMatchObject({ type: "text", content: "hi", metadata: { n: 1 } });
    // Progress and chunks never ask for the list.
    expect(shell.callsOf("list_ai_task_groups")).toHaveLength(0);
  });

  it.each([
    ["skipped", "preparing_translate:completed translating:skipped saving:skipped"],
    ["cancelled", "preparing_translate:completed translating:skipped saving:skipped"],
    // Waiting again: nothing of the earlier run is shown as this attempt's.
    ["pending", ""],
    ["completed", "preparing_translate:completed translating:completed saving:completed"],
  ])("a subtask update to %s", async (status, shape) => {
    const store = await loadInShell();
    shell.emit("ai-subtask:started", { subtask_id: "t", task_type: "translate" });
    shell.emit("ai-subtask:progress", { subtask_id: "t", phase: "translating" });
    shell.emit("ai-subtitles:subtask-updated", { subtask_id: "t", status, phase: null });
    const phases = store.getState().subtaskRuntimes.t?.phases ?? [];
    expect(phases.map((p) => `${p.id}:${p.status}`).join(" ")).toBe(shape);
    expect(shell.callsOf("list_ai_task_groups")).toHaveLength(1);
  });

  it.each(["pending", "failed"])("a report heard while the list shows the subtask %s and no run started makes no runtime", async (status) => {
    const store = await loadInShell();
    const subtask = { id: "t", group_id: "g", task_type: "translate", status, phase: "translating" };
    store.setState({ taskGroups: [{ group: { id: "g", status: "queued" }, subtasks: [subtask] }] as never });
    shell.emit("ai-subtask:progress", { subtask_id: "t", phase: "translating", notice: { code: "GEMINI_COOLDOWN_WAIT", params: { time: "14:05:00" } } });
    expect(store.getState().subtaskRuntimes.t).toBeUndefined();
    // A run that started is followed.
    shell.emit("ai-subtask:started", { subtask_id: "t", task_type: "translate" });
    shell.emit("ai-subtask:progress", { subtask_id: "t", phase: "translating" });
    expect(store.getState().subtaskRuntimes.t?.phases[1].status).toBe("processing");
  });

  it("answers check-next with the scheduler, and only logs its failure", async () => {
    await loadInShell();
    shell.emit("ai-subtask:check-next", { reason: "subtask_retry" });
    schedulerAnswer = fail("X", "busy");
    shell.emit("ai-subtask:check-next", { reason: "group_cancelled" });
    await flush();
    await flush();
    expect(shell.callsOf("start_ai_scheduler")).toHaveLength(2);
    expect(console.log).toHaveBeenCalledWith("[AI Subtitles] Checking for next pending task...");
    expect(console.log).toHaveBeenCalledWith("[AI Subtitles] No more pending tasks or error:", expect.objectContaining({ message: "busy" }));
  });
});
