// @vitest-environment happy-dom
import { Profiler } from "react";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { SubTask, TaskGroupWithSubtasks } from "../../bridge/commands";
import { TooltipProvider } from "../../components/ui/tooltip";
import { initI18n } from "../../i18n";
import { defaultModuleFunctions } from "../../lib/modules";
import { useAiSubtitlesStore } from "../../stores/aiSubtitles";
import { useNavigationStore } from "../../stores/navigation";
import { installFakeShell, ok, fail, removeFakeShell, NEVER, type FakeShell } from "../../test/fakeShell";
import { TaskGroupList } from "../tasks/TaskGroupList";
import { TaskListRow } from "../tasks/TaskListRow";
import { TaskCenterScreen } from "./TaskCenterScreen";

// happy-dom lays nothing out: every element reports a 480 px client box (ten rows).
const VIEWPORT = 480;
beforeAll(() => {
  localStorage.setItem("i18nextLng", "en-US");
  initI18n();
  Object.defineProperty(HTMLElement.prototype, "clientHeight", { configurable: true, get: () => VIEWPORT });
  Object.defineProperty(HTMLElement.prototype, "clientWidth", { configurable: true, get: () => 900 });
});
afterAll(() => {
  delete (HTMLElement.prototype as { clientHeight?: number }).clientHeight;
  delete (HTMLElement.prototype as { clientWidth?: number }).clientWidth;
});

const sub = (id: string, task_type: string, fields: Partial<SubTask> = {}): SubTask =>
  ({ id, group_id: "g", task_type, status: "completed", phase: null, ...fields }) as SubTask;
const grp = (id: string, status: string, source_type: string, subtasks: SubTask[], created_at = 100): TaskGroupWithSubtasks => ({
  group: { id, status, source_type, source_file: `/m/${id}.mp4`, created_at, updated_at: 0, metadata: { duration: 65, file_size: 2048 } },
  subtasks,
});
const srt = { type: "transcription", srt_path: "/o/talk.srt" };

let shell: FakeShell;
let listReply: unknown;
beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  listReply = ok([]);
  shell = installFakeShell((cmd) => (cmd === "list_ai_task_groups" ? listReply : ok(null)));
  useAiSubtitlesStore.setState({ taskGroups: [], isLoadingTasks: false, hasLoadedTaskGroups: true, subtaskRuntimes: {} });
  useNavigationStore.setState({ activeModule: "task-center", moduleFunctions: defaultModuleFunctions() });
});
afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.restoreAllMocks();
});

const withKit = (node: React.ReactNode) => render(<TooltipProvider>{node}</TooltipProvider>);
const setGroups = (groups: TaskGroupWithSubtasks[]) => act(() => useAiSubtitlesStore.setState({ taskGroups: groups }));
const hoverActions = (row: HTMLElement) => {
  fireEvent.mouseEnter(row);
  return within(row)
    .queryAllByRole("button")
    .map((b) => b.getAttribute("aria-label"));
};

describe("task rows", () => {
  it.each([
    ["single completed subtask with an SRT", grp("a", "completed", "media", [sub("s", "transcribe_with_refine", { output: srt })]), ["Open File", "Reveal in Folder", "Delete Task"], "document"],
    ["transcription and translation without burn-in", grp("a", "completed", "media", [sub("s", "transcribe_with_refine", { output: srt }), sub("t", "translate")]), ["Details", "Delete Task"], null],
    [
      "with a burned video",
      grp("a", "completed", "media", [sub("s", "transcribe_with_refine", { output: srt }), sub("b", "burn_in", { output: { type: "subtitle_burn", output_video_path: "/o/v.mp4" } })]),
      ["Open File", "Reveal in Folder", "Delete Task"],
      "play",
    ],
    ["single completed subtask without output", grp("a", "completed", "media", [sub("s", "transcribe")]), ["Delete Task"], null],
    ["an active group", grp("a", "queued", "media", [sub("s", "transcribe", { status: "pending" })]), ["Cancel Task", "Delete Task"], null],
  ])("%s", (_n, item, actions, openIcon) => {
    withKit(<TaskGroupList items={[item]} emptyTitle="none" />);
    const row = screen.getByTestId("task-row");
    expect(hoverActions(row)).toEqual(actions);
    if (openIcon) expect(row.querySelector(`[data-icon="${openIcon}"]`)).not.toBeNull();
    fireEvent.mouseLeave(row);
    expect(screen.queryByTestId("task-actions")).toBeNull();
  });

  it("acts from a button without opening the dialog; a row press opens it", async () => {
    const item = grp("a", "completed", "media", [sub("s", "transcribe_with_refine", { output: srt })]);
    setGroups([item]);
    withKit(<TaskGroupList items={[item]} emptyTitle="none" />);
    const row = screen.getByTestId("task-row");
    fireEvent.mouseEnter(row);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Reveal in Folder" })));
    expect(shell.callsOf("reveal_item_in_dir")).toEqual([{ cmd: "reveal_item_in_dir", args: { path: "/o/talk.srt" } }]);
    expect(screen.queryByTestId("task-detail")).toBeNull();
    fireEvent.click(row);
    expect(await screen.findByTestId("task-detail")).toBeDefined();
  });

  it("shows the time and status of a finished group, the live phase of a processing one", () => {
    const done = grp("a", "failed", "media", [sub("s", "transcribe", { status: "failed" })]);
    done.group.updated_at = new Date(2026, 0, 5, 14, 3).getTime() / 1000;
    const running = grp("b", "processing", "media", [sub("r", "transcribe", { status: "processing", phase: "extracting" })]);
    setGroups([done, running]);
    withKit(<TaskGroupList items={[done, running]} emptyTitle="none" />);
    const [first, second] = screen.getAllByTestId("task-status").map((e) => e.textContent);
    expect(first).toBe("2026/01/05 14:03 Failed");
    expect(second).toBe("Extracting audio");
    act(() => useAiSubtitlesStore.getState().updateSubtaskPhase("r", { id: "transcribing", label: "phases.transcribing", status: "processing", progress: 0.42 }));
    expect(screen.getAllByTestId("task-status")[1].textContent).toBe("Transcribing 42%");
    // A speech service's silence is told on the row; the next report without it clears it.
    const notice = { code: "SPEECH_NO_ANSWER", params: { provider: "Groq", minutes: 2, attempt: 2, attempts: 4 } };
    act(() => useAiSubtitlesStore.getState().updateSubtaskPhase("r", { id: "transcribing", status: "processing", notice }));
    expect(screen.getAllByTestId("task-status")[1].textContent).toBe("Transcribing 42% · No answer from Groq for 2 min; trying again (2/4)");
    act(() => useAiSubtitlesStore.getState().updateSubtaskPhase("r", { id: "transcribing", status: "processing", progress: 0.5, notice: null }));
    expect(screen.getAllByTestId("task-status")[1].textContent).toBe("Transcribing 50%");
    // A rate-limit wait is told the same way, with when the requests resume.
    const wait = { code: "SPEECH_RATE_LIMIT_WAIT", params: { provider: "Groq", time: "14:05:12" } };
    act(() => useAiSubtitlesStore.getState().updateSubtaskPhase("r", { id: "transcribing", status: "processing", notice: wait }));
    expect(screen.getAllByTestId("task-status")[1].textContent).toBe("Transcribing 50% · Groq asked to wait; resuming at 14:05:12");
    // The phase's own worded message stands beside the wait.
    const counted = { code: "TRANSCRIBING_PARTS", params: { done: 3, total: 8 } };
    act(() => useAiSubtitlesStore.getState().updateSubtaskPhase("r", { id: "transcribing", status: "processing", notice: wait, messageNotice: counted }));
    expect(screen.getAllByTestId("task-status")[1].textContent).toBe("Transcribing (3/8) · Groq asked to wait; resuming at 14:05:12");
  });

  it("a progress event redraws only the row of its subtask", () => {
    const a = grp("a", "processing", "media", [sub("ra", "transcribe", { status: "processing" })]);
    const b = grp("b", "processing", "media", [sub("rb", "transcribe", { status: "processing" })]);
    const renders: string[] = [];
    const onRender = (id: string) => renders.push(id);
    const noop = () => {};
    withKit(
      <>
        <Profiler id="a" onRender={onRender}>
          <TaskListRow item={a} onSelect={noop} onDelete={noop} onCancel={noop} />
        </Profiler>
        <Profiler id="b" onRender={onRender}>
          <TaskListRow item={b} onSelect={noop} onDelete={noop} onCancel={noop} />
        </Profiler>
      </>,
    );
    renders.length = 0;
    act(() => useAiSubtitlesStore.getState().updateSubtaskPhase("rb", { id: "extracting", label: "phases.extracting", status: "processing" }));
    act(() => useAiSubtitlesStore.getState().appendStreamChunk("zz", { type: "t", content: "", metadata: null }));
    expect(renders).toEqual(["b"]);
  });

  it("lists a spinner while loading an empty list, else the empty text", () => {
    act(() => useAiSubtitlesStore.setState({ isLoadingTasks: true }));
    withKit(<TaskGroupList items={[]} emptyTitle="Nothing yet" />);
    expect(screen.getByTestId("tasks-loading")).toBeDefined();
    act(() => useAiSubtitlesStore.setState({ isLoadingTasks: false }));
    expect(screen.getByText("Nothing yet")).toBeDefined();
  });
});

describe("task detail", () => {
  it("follows reloads, rebuilds stored phases, collapses a completed card and closes when its group goes", async () => {
    const failed = sub("f", "transcribe_with_refine", {
      status: "failed",
      phase: "refining",
      error: { code: "TIMEOUT", message: "raw text" },
      options: { type: "transcribe_with_refine", refinement_mode: "audio", glossary_mode: "off", enable_speakers: false },
      planned_phases: ["preparing", "extracting", "transcribing", "uploading", "refining", "saving"],
    });
    const item = grp("a", "partial", "media", [sub("t", "translate", { output: { type: "translation", translated_srt_path: "/o/x.zh.srt" } }), failed]);
    setGroups([item]);
    withKit(<TaskGroupList items={[item]} emptyTitle="none" />);
    fireEvent.click(screen.getByTestId("task-row"));
    const cards = await screen.findAllByTestId("subtask-card");
    expect(cards.map((c) => c.dataset.subtaskId)).toEqual(["f", "t"]);
    // The code's text, then the stored cause (no user text was stored, so the message).
    expect(within(cards[0]).getByTestId("subtask-error").firstElementChild?.textContent).toBe("Request timed out");
    expect(within(cards[0]).getByTestId("subtask-error-detail").textContent).toBe("raw text");
    expect([...cards[0].querySelectorAll("[data-phase]")].map((e) => `${e.getAttribute("data-phase")}:${e.getAttribute("data-status")}`)).toEqual([
      "preparing:completed", "extracting:completed", "transcribing:completed", "uploading:completed", "refining:failed", "saving:pending",
    ]);
    // A completed card starts collapsed; its progress header opens it.
    expect(cards[1].querySelector("[data-phase]")).toBeNull();
    expect(within(cards[1]).getByText("x.zh.srt")).toBeDefined();
    expect(screen.getByTestId("source-metadata").textContent).toBe("1:052.0 KB");

    await act(async () => fireEvent.click(within(cards[0]).getByRole("button", { name: "Retry" })));
    expect(shell.callsOf("retry_ai_subtask")[0].args).toEqual({ subtaskId: "f" });

    const retried = { ...item, subtasks: [item.subtasks[0], { ...failed, status: "pending", phase: null, error: null }] };
    setGroups([retried]);
    const card = screen.getAllByTestId("subtask-card")[0];
    expect(within(card).getByTestId("subtask-status").textContent).toBe("Pending");
    expect(card.querySelector("[data-phase]")).toBeNull();

    setGroups([]);
    expect(screen.queryByTestId("task-detail")).toBeNull();
  });
});

describe("task center", () => {
  const groups = [
    grp("m1", "failed", "media", [sub("a", "transcribe")], 500),
    grp("s1", "cancelled", "subtitle", [sub("b", "translate")], 400),
    grp("s2", "failed", "subtitle", [sub("c", "translate")], 450),
    grp("s3", "completed", "subtitle", [sub("d", "translate")], 300),
    grp("b1", "processing", "subtitle_burn", [sub("e", "burn_in", { status: "processing" })], 200),
  ];
  const counts = () => screen.getAllByTestId("count").map((e) => e.textContent);
  const rowIds = () => screen.queryAllByTestId("task-row").map((e) => e.dataset.groupId);
  const clearButton = () => screen.getByRole("button", { name: "Clear Failed Tasks" }) as HTMLButtonElement;

  it("loads once on mount, shows a spinner while an empty list loads, then the empty box without columns", async () => {
    useAiSubtitlesStore.setState({ hasLoadedTaskGroups: false });
    listReply = NEVER;
    withKit(<TaskCenterScreen />);
    expect(screen.getByTestId("tasks-loading")).toBeDefined();
    expect(shell.callsOf("list_ai_task_groups")).toHaveLength(1);
    act(() => useAiSubtitlesStore.setState({ isLoadingTasks: false, hasLoadedTaskGroups: true }));
    expect(screen.getByTestId("tasks-empty").textContent).toBe("No tasks");
    expect(screen.queryByTestId("task-columns")).toBeNull();
  });

  it("counts over all groups, filters newest first, and keeps the filter in the navigation store", () => {
    setGroups(groups);
    withKit(<TaskCenterScreen />);
    expect(counts()).toEqual(["5", "1", "3", "1"]);
    expect(rowIds()).toEqual(["m1", "s2", "s1", "s3", "b1"]);
    fireEvent.click(screen.getByRole("tab", { name: /Subtitle Translation/ }));
    expect(rowIds()).toEqual(["s2", "s1", "s3"]);
    expect(useNavigationStore.getState().moduleFunctions["task-center"]).toBe("translate");
    expect(counts()).toEqual(["5", "1", "3", "1"]);
  });

  it("takes the stored filter whenever it becomes active, and reads an unknown one as all", () => {
    setGroups(groups);
    act(() => useNavigationStore.setState({ activeModule: "subtitle-burn" }));
    withKit(<TaskCenterScreen />);
    act(() => useNavigationStore.getState().navigateToTaskCenter("burn"));
    expect(rowIds()).toEqual(["b1"]);
    act(() => useNavigationStore.setState({ moduleFunctions: { ...defaultModuleFunctions(), "task-center": "weird" as never } }));
    expect(rowIds()).toHaveLength(5);
  });

  it("with only media groups under burn, shows the empty box and the other counts", () => {
    setGroups([groups[0]]);
    act(() => useNavigationStore.getState().navigateToTaskCenter("burn"));
    withKit(<TaskCenterScreen />);
    expect(screen.getByTestId("tasks-empty")).toBeDefined();
    expect(counts()).toEqual(["1", "1", "0", "0"]);
    expect(clearButton().disabled).toBe(true);
  });

  it("clears the filtered failed and cancelled groups one after another, going on past a failure", async () => {
    setGroups(groups);
    const order: string[] = [];
    shell = installFakeShell((cmd, args) => {
      if (cmd !== "delete_ai_task_group") return ok([]);
      order.push(String(args.groupId));
      return args.groupId === "s2" ? fail("DB_ERROR", "locked") : ok(null);
    });
    act(() => useNavigationStore.getState().navigateToTaskCenter("translate"));
    withKit(<TaskCenterScreen />);
    expect(clearButton().disabled).toBe(false);
    await act(async () => fireEvent.click(clearButton()));
    await vi.waitFor(() => expect(order).toEqual(["s2", "s1"]));
    await vi.waitFor(() => expect(rowIds()).toEqual(["s2", "s3"]));
    expect(console.error).toHaveBeenCalledWith("Failed to delete AI task group:", expect.anything());
    expect(useAiSubtitlesStore.getState().taskGroups.map((g) => g.group.id)).toEqual(["m1", "s2", "s3", "b1"]);
  });

  it("the clear button is off with only completed, partial, processing and queued groups", () => {
    setGroups([groups[3], groups[4], grp("p", "partial", "media", []), grp("q", "queued", "media", [])]);
    withKit(<TaskCenterScreen />);
    expect(clearButton().disabled).toBe(true);
  });

  it("draws only the visible rows and five more, at 48 px steps, with 96 px to spare", () => {
    setGroups(Array.from({ length: 1000 }, (_, i) => grp(`g${i}`, "completed", "media", [], 10_000 - i)));
    withKit(<TaskCenterScreen />);
    const rows = screen.getAllByTestId("task-row");
    expect(rows).toHaveLength(VIEWPORT / 48 + 5);
    expect(rows[1].parentElement!.style.top).toBe("48px");
    const spacer = rows[0].parentElement!.parentElement!;
    expect(spacer.style.height).toBe(`${1000 * 48 + 96}px`);
  });
});
