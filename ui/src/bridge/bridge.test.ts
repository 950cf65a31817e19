// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { TFunction } from "i18next";
import { fail, installFakeShell, ok, Refusal, removeFakeShell, type Script } from "../test/fakeShell";
import {
  cancelAiTaskGroup,
  CommandError,
  createAiTaskGroup,
  deleteAiTaskGroup,
  listAiTaskGroups,
  probeMedia,
  retryAiSubtask,
  startAiScheduler,
} from "./commands";
import { filterLogFields } from "./logger";
import { getFileName, getFolderName, isAudioFile, isVideoFile } from "./files";

afterEach(() => {
  removeFakeShell();
  vi.useRealTimers();
});

function answering(replies: Record<string, unknown>): Script {
  return (cmd) => (cmd in replies ? replies[cmd] : new Refusal(`Command ${cmd} not found`));
}

describe("command wrappers", () => {
  it.each([
    ["list_ai_task_groups with null data", () => listAiTaskGroups(), ok(null), "Failed to list task groups", undefined],
    ["create_ai_task_group failing without a message", () => createAiTaskGroup({ source_file: "a", source_type: "media", subtasks: [] }), fail("DB_ERROR", ""), "Failed to create task group", "DB_ERROR"],
    ["cancel_ai_task_group with an empty message", () => cancelAiTaskGroup("g"), fail("DB_ERROR", ""), "Failed to cancel task group", "DB_ERROR"],
    ["retry_ai_subtask with the back end's message", () => retryAiSubtask("s"), fail("NOT_FOUND", "Subtask not found"), "Subtask not found", "NOT_FOUND"],
    ["start_ai_scheduler with no error at all", () => startAiScheduler(), { success: false, data: null, error: null }, "Failed to start scheduler", undefined],
  ])("%s throws a CommandError", async (_name, call, reply, message, code) => {
    installFakeShell(() => reply);
    const error = await call().catch((e: unknown) => e);
    expect(error).toBeInstanceOf(CommandError);
    expect(error).toMatchObject({ message, code });
  });

  it("a void command succeeds on a null data, and arguments keep their casing", async () => {
    const shell = installFakeShell(answering({ delete_ai_task_group: ok(null), create_ai_task_group: ok({ group: {}, subtasks: [] }) }));
    await expect(deleteAiTaskGroup("g1")).resolves.toBeUndefined();
    await createAiTaskGroup({ source_file: "/a.mp4", source_type: "media", subtasks: [{ task_type: "transcribe" }] });
    expect(shell.calls).toEqual([
      { cmd: "delete_ai_task_group", args: { groupId: "g1" } },
      { cmd: "create_ai_task_group", args: { req: { source_file: "/a.mp4", source_type: "media", subtasks: [{ task_type: "transcribe" }] } } },
    ]);
  });

  it("a refused invoke reaches the caller unchanged", async () => {
    installFakeShell(() => new Refusal("Command list_ai_task_groups not allowed by ACL"));
    await expect(listAiTaskGroups()).rejects.toBe("Command list_ai_task_groups not allowed by ACL");
  });

  it("probe_media never throws for a failed envelope", async () => {
    installFakeShell(() => ({ success: false, data: null, error: null }));
    await expect(probeMedia("/a.mp4")).resolves.toEqual({});
    installFakeShell(() => ok({ duration: 1.5, file_size: 10 }));
    await expect(probeMedia("/a.mp4")).resolves.toEqual({ duration: 1.5, file_size: 10 });
  });
});

describe("reportFrontendEvent", () => {
  async function freshLogger() {
    vi.resetModules();
    return (await import("./logger")).reportFrontendEvent;
  }

  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date("2026-01-01T00:00:00Z"));
  });

  it("sends one event per target, event and level within 1000 ms", async () => {
    const report = await freshLogger();
    const shell = installFakeShell(() => null);
    report("Sub:Preview", "frame_late");
    vi.advanceTimersByTime(500);
    report("Sub:Preview", "frame_late");
    report("Sub:Preview", "frame_late", {}, "warn");
    vi.advanceTimersByTime(600);
    report("Sub:Preview", "frame_late");
    expect(shell.callsOf("log_frontend_event").map((c) => (c.args.event as { level: string }).level)).toEqual([
      "info",
      "warn",
      "info",
    ]);
  });

  it("sends nothing outside the shell and swallows a failed invoke", async () => {
    const report = await freshLogger();
    expect(() => report("Sub:Model", "migrated_legacy_model")).not.toThrow();
    installFakeShell(() => new Refusal("boom"));
    expect(() => report("Sub:Model", "migrated_legacy_model")).not.toThrow();
    await vi.runAllTimersAsync();
  });

  it("keeps only the known fields, cutting texts to 80 characters", () => {
    expect(filterLogFields({ task_id: "x".repeat(100), duration: 3, model: undefined, exit_code: 1, status: true })).toEqual({
      task_id: "x".repeat(80),
      exit_code: 1,
      status: true,
    });
  });
});

describe("openExternalUrl", () => {
  it.each([
    "http://tarnwick.invalid/",
    "https://evil.example/",
    "mailto:hello@tarnwick.invalid?subject=hi",
    "mailto:someone@tarnwick.invalid",
    "not a url",
  ])("refuses %s without invoking", async (url) => {
    const { openExternalUrl } = await import("./external");
    const shell = installFakeShell(() => ok(null));
    await expect(openExternalUrl(url)).rejects.toThrow("Unsupported external URL");
    expect(shell.calls).toEqual([]);
  });

  it("accepts an allowed host in upper case or with a path, sending the trimmed text", async () => {
    const { openExternalUrl } = await import("./external");
    const shell = installFakeShell(() => ok(null));
    await openExternalUrl("  https://CONSOLE.GROQ.COM/keys  ");
    expect(shell.calls).toEqual([{ cmd: "open_external_url", args: { url: "https://CONSOLE.GROQ.COM/keys" } }]);
  });

  it.each([
    [fail("OPEN_FAILED", "No browser"), "No browser"],
    [fail("OPEN_FAILED", ""), "Unable to open external URL"],
  ])("a failed reply throws its message or the fallback", async (reply, message) => {
    const { openExternalUrl } = await import("./external");
    installFakeShell(() => reply);
    await expect(openExternalUrl("https://tarnwick.invalid/")).rejects.toThrow(message);
  });
});

describe("file actions", () => {
  const t = ((key: string) => key) as unknown as TFunction;

  async function freshActions() {
    vi.resetModules();
    const actions = await import("./fileActions");
    const { toastQueue } = await import("./toast");
    return { ...actions, toastQueue };
  }

  it("an empty path returns false without invoking or showing anything", async () => {
    const { openFilePath, toastQueue } = await freshActions();
    const shell = installFakeShell(() => ok(null));
    await expect(openFilePath("", t)).resolves.toBe(false);
    await expect(openFilePath(undefined, t)).resolves.toBe(false);
    expect(shell.calls).toEqual([]);
    expect(toastQueue.list()).toEqual([]);
  });

  it.each([
    ["open_file", fail("FILE_NOT_FOUND", "gone"), "common:error.fileNotFoundTitle"],
    ["open_file", fail("OPEN_FAILED", "os error 2"), "common:error.fileNotFoundTitle"],
    ["open_file", new Refusal("No such file or directory"), "common:error.fileNotFoundTitle"],
    ["open_file", fail("OPEN_FAILED", "no handler"), "common:error.openFileFailedTitle"],
    ["reveal_item_in_dir", fail("REVEAL_FAILED", "busy"), "common:error.revealFileFailedTitle"],
  ] as const)("%s failing with %j shows the %s toast for 3000 ms", async (command, reply, title) => {
    vi.useFakeTimers();
    const { runFileAction, toastQueue } = await freshActions();
    installFakeShell(() => reply);
    await expect(runFileAction(command, "/out/a.srt", t)).resolves.toBe(false);
    expect(toastQueue.list()).toEqual([expect.objectContaining({ title, duration: 3000 })]);
    vi.advanceTimersByTime(2999);
    expect(toastQueue.list()).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(toastQueue.list()).toHaveLength(0);
  });

  it("a successful reply returns true", async () => {
    const { revealFilePath } = await freshActions();
    const shell = installFakeShell(() => ok(null));
    await expect(revealFilePath("/out/a.srt", t)).resolves.toBe(true);
    expect(shell.calls).toEqual([{ cmd: "reveal_item_in_dir", args: { path: "/out/a.srt" } }]);
  });
});

describe("toasts", () => {
  async function freshQueue() {
    vi.resetModules();
    return import("./toast");
  }

  it("groups by title in order of first appearance; ids count from 0 and never repeat", async () => {
    const { showToast, toastQueue, groupToasts } = await freshQueue();
    const ids = [
      showToast({ title: "Save failed", description: "1" }),
      showToast({ description: "untitled" }),
      showToast({ title: "Save failed", description: "2" }),
      showToast({ title: "Save failed", description: "3" }),
    ];
    expect(ids).toEqual(["0", "1", "2", "3"]);
    const groups = groupToasts(toastQueue.list());
    expect(groups.map((g) => [g.latest.description, g.ids.length])).toEqual([
      ["3", 3],
      ["untitled", 1],
    ]);
    toastQueue.remove(...groups[0].ids);
    expect(showToast({ title: "again" })).toBe("4");
  });

  it("a toast without a duration goes after 5000 ms", async () => {
    vi.useFakeTimers();
    const { showToast, toastQueue } = await freshQueue();
    showToast({ title: "Saved" });
    vi.advanceTimersByTime(4999);
    expect(toastQueue.list()).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(toastQueue.list()).toHaveLength(0);
  });
});

describe("loadBurnFontsCached", () => {
  async function freshFonts() {
    vi.resetModules();
    return import("./fonts");
  }

  it("shares one request between callers and keeps the result", async () => {
    const { loadBurnFontsCached, hasCachedBurnFonts } = await freshFonts();
    const shell = installFakeShell(() => ok([{ id: "system:a" }]));
    const [a, b] = await Promise.all([loadBurnFontsCached(), loadBurnFontsCached()]);
    expect(a).toBe(b);
    expect(hasCachedBurnFonts()).toBe(true);
    await loadBurnFontsCached();
    expect(shell.callsOf("list_subtitle_burn_fonts")).toHaveLength(1);
  });

  it("asks again after a failed request", async () => {
    const { loadBurnFontsCached, hasCachedBurnFonts } = await freshFonts();
    let answers = 0;
    const shell = installFakeShell(() => (answers++ === 0 ? fail("X", "no fonts") : ok([])));
    await expect(loadBurnFontsCached()).rejects.toThrow("no fonts");
    expect(hasCachedBurnFonts()).toBe(false);
    await expect(loadBurnFontsCached()).resolves.toEqual([]);
    expect(shell.callsOf("list_subtitle_burn_fonts")).toHaveLength(2);
  });
});

describe("file names and extensions", () => {
  it.each([
    ["/a/b/clip.MP4", "clip.MP4"],
    ["C:\\videos\\clip.mkv", "clip.mkv"],
    ["/a/b/", "/a/b/"],
    [undefined, ""],
  ])("getFileName(%j) = %j", (path, name) => expect(getFileName(path)).toBe(name));

  it.each([
    ["/a/b/out//", "out"],
    ["C:\\work\\out\\", "out"],
    ["///", "///"],
    [null, ""],
  ])("getFolderName(%j) = %j", (path, name) => expect(getFolderName(path)).toBe(name));

  it("compares the extension after the last dot, in lower case", () => {
    expect(isVideoFile("/x/a.b.MKV")).toBe(true);
    expect(isAudioFile("/x/a.OGG")).toBe(true);
    expect(isVideoFile("/x/a.ogg")).toBe(false);
    expect(isVideoFile("/x/mp4")).toBe(false);
  });
});
