// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, NEVER, ok, fail, removeFakeShell, type FakeShell } from "../../test/fakeShell";
import type { TaskGroupWithSubtasks } from "../../bridge/commands";
import type { BurnInSources } from "./request";
import { MAX_STREAM_CHUNKS } from "./runtimes";

type Store = typeof import("./store");

async function freshStore(): Promise<Store> {
  vi.resetModules();
  return import("./store");
}

const KEY = "ai-subtitles-storage";

const standInBurn = (style: Record<string, unknown> = {}): BurnInSources => ({
  exportSettings: () => ({
    qualityMode: "small",
    crf: 26,
    container: "mov",
    videoCodec: "h265",
    encoderPreset: "medium",
    audioMode: "aac",
    audioBitrate: "256k",
    style: { size: "large", font_size: 52, ...style },
  }),
  applyBurnFont: async (s) => ({ ...s, font_family: "Noto Sans", font_source: "system", font_id: "noto", font_path: "/f/noto.ttf", font_index: 0 }),
});

// Burn-in entries read the burn settings store's sources; a test gives them its own answers.
function useBurnIn(burn: typeof import("../burnSettings/store"), sources: BurnInSources) {
  vi.spyOn(burn.burnInSources, "exportSettings").mockImplementation(sources.exportSettings);
  vi.spyOn(burn.burnInSources, "applyBurnFont").mockImplementation(sources.applyBurnFont);
}

let shell: FakeShell;
function answering(probe: unknown = ok({ duration: 12.5, file_size: 2048 })) {
  shell = installFakeShell((cmd) => {
    if (cmd === "probe_media") return probe;
    if (cmd === "create_ai_task_group") return ok({ group: { id: "g1", status: "queued", source_file: "" }, subtasks: [] });
    if (cmd === "list_ai_task_groups") return ok([]);
    if (cmd === "start_ai_scheduler") return ok("No schedulable pending subtasks");
    return ok(null);
  });
}

beforeEach(() => {
  localStorage.clear();
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "log").mockImplementation(() => {});
});
afterEach(() => {
  vi.restoreAllMocks();
  removeFakeShell();
});

describe("createTaskGroup request", () => {
  type Row = {
    name: string;
    path?: string;
    source?: "media" | "subtitle" | "subtitle_burn";
    types: string[];
    extra?: Record<string, unknown>;
    setup?: (s: Store) => void;
    probe?: unknown;
    expect: Record<string, unknown>;
  };
  const twr = (patch: Record<string, unknown>) => (s: Store) =>
    s.useAiWorkspacesStore.getState().setTranscribeWithRefineOptions(patch as never);

  const rows: Row[] = [
    {
      name: "media transcribe-with-refine: its options, the store's folder and the metadata",
      types: ["transcribe_with_refine"],
      setup: (s) => s.useAiWorkspacesStore.getState().setOutputDir("/out"),
      expect: {
        source_file: "/m/movie.mp4",
        source_type: "media",
        output_dir: "/out",
        metadata: { duration: 12.5, file_size: 2048 },
        subtasks: [
          {
            task_type: "transcribe_with_refine",
            input: { type: "media", path: "/m/movie.mp4" },
            options: {
              type: "transcribe_with_refine",
              transcribe_model: "openai:whisper-1",
              primary_language: "auto",
              glossary_mode: "on",
              enable_speakers: true,
              refinement_mode: "audio",
              output_formats: ["srt"],
              ui_language: "en-US",
            },
          },
        ],
      },
    },
    {
      name: "zero metadata is left out",
      types: ["transcribe"],
      probe: ok({ duration: 0, file_size: 0 }),
      expect: {
        source_file: "/m/movie.mp4",
        source_type: "media",
        subtasks: [
          {
            task_type: "transcribe",
            input: { type: "media", path: "/m/movie.mp4" },
            options: { type: "transcribe", model: "groq:whisper-large-v3-turbo", language: "", output_formats: ["srt"] },
          },
        ],
      },
    },
    {
      name: "transcript output asks for srt and chains a transcript, a translate and a burn-in on the translation",
      types: ["transcribe_with_refine"],
      extra: { outputDir: " /chosen " },
      setup: twr({
        outputMode: "transcript",
        outputFormats: ["vtt"],
        enableTranslate: true,
        translateTargetLanguage: "",
        enableBurnIn: true,
        burnInSubtitleSource: "translated",
        burnInQualityMode: "custom",
        burnInCrf: 17.4,
        burnInContainer: "avi",
      }),
      expect: {
        output_dir: " /chosen ",
        subtasks: [
          { task_type: "transcribe_with_refine", options: { output_formats: ["srt"] } },
          {
            task_type: "transcript",
            depends_on_index: 0,
            options: { type: "transcript", model: "gemini-2.5-flash-lite", output_formats: ["markdown"], language: "auto" },
          },
          {
            task_type: "translate",
            depends_on_index: 0,
            options: { type: "translate", model: "gemini-2.5-flash-lite", target_language: "en-US", output_formats: ["srt"] },
          },
          {
            task_type: "burn_in",
            depends_on_index: 2,
            input: { type: "subtitle_burn", video_path: "/m/movie.mp4", subtitle_path: "" },
            options: {
              type: "burn_in",
              quality_mode: "custom",
              quality: "balanced",
              crf: 18,
              container: "mov",
              video_codec: "h264",
              preset: "veryfast",
              audio_mode: "copy",
              audio_bitrate: "192k",
              output_dir: " /chosen ",
              style_override_ass: false,
              style: { size: "large", font_family: "Noto Sans", font_id: "noto" },
            },
          },
        ],
      },
    },
    {
      name: "burn-in on translated subtitles without translation depends on the transcription; no crf unless custom",
      types: ["transcribe_with_refine"],
      setup: twr({ enableBurnIn: true, burnInSubtitleSource: "translated", burnInQualityMode: "small", burnInCrf: 30 }),
      expect: {
        subtasks: [
          { task_type: "transcribe_with_refine" },
          { task_type: "burn_in", depends_on_index: 0, options: { quality_mode: "small", quality: "small", crf: undefined } },
        ],
      },
    },
    {
      name: "movie.srt finds its verbose JSON; no metadata for subtitles; translate takes the extra target",
      path: "/s/movie.srt",
      source: "subtitle",
      types: ["translate", "refine"],
      extra: { targetLanguage: "ja-JP" },
      expect: {
        metadata: undefined,
        subtasks: [
          {
            task_type: "translate",
            input: { type: "subtitle", srt_path: "/s/movie.srt", verbose_json_path: "/s/movie.verbose.json", source: { from: "user" } },
            options: { target_language: "ja-JP" },
          },
          { task_type: "refine", depends_on_index: 0, input: undefined, options: { type: "refine", model: "gemini-2.5-flash-lite", concurrency: 2 } },
        ],
      },
    },
    {
      name: "movie.vtt is its own srt_path with no verbose JSON",
      path: "/s/movie.vtt",
      source: "subtitle",
      types: ["translate"],
      expect: { subtasks: [{ input: { type: "subtitle", srt_path: "/s/movie.vtt", source: { from: "user" } }, options: { target_language: "en-US" } }] },
    },
    {
      name: "the burn-in screen: its choices, crf 17.4 → 18, never the store's folder",
      path: "/v/clip.mov",
      source: "subtitle_burn",
      types: ["burn_in"],
      setup: (s) => s.useAiWorkspacesStore.getState().setOutputDir("/general"),
      extra: {
        subtitlePath: "/v/clip.srt",
        qualityMode: "bogus",
        quality: "quality",
        crf: 17.4,
        container: "mkv",
        videoCodec: "vp9",
        preset: "medium",
        audioMode: "flac",
        audioBitrate: "128k",
        styleOverrideAss: "yes",
        style: { position: "top", font_family: "  " },
      },
      expect: {
        source_type: "subtitle_burn",
        output_dir: undefined,
        subtasks: [
          {
            task_type: "burn_in",
            input: { type: "subtitle_burn", video_path: "/v/clip.mov", subtitle_path: "/v/clip.srt" },
            options: {
              quality_mode: "quality",
              quality: "quality",
              crf: 18,
              container: "mkv",
              video_codec: "h265",
              preset: "medium",
              audio_mode: "aac",
              audio_bitrate: "128k",
              output_dir: undefined,
              style_override_ass: false,
              style: { size: "large", position: "top", font_family: "Noto Sans", font_path: "/f/noto.ttf" },
            },
          },
        ],
      },
    },
    {
      name: "the burn-in screen: a named font is kept, custom without crf takes the stored one, the folder as given",
      path: "/v/clip.mov",
      source: "subtitle_burn",
      types: ["burn_in"],
      extra: { qualityMode: "custom", outputDir: "/o", styleOverrideAss: true, style: { font_id: "mine" } },
      expect: {
        output_dir: "/o",
        subtasks: [
          {
            input: { subtitle_path: "" },
            options: { quality_mode: "custom", quality: "balanced", crf: 26, output_dir: "/o", style_override_ass: true, style: { font_id: "mine", font_family: undefined } },
          },
        ],
      },
    },
  ];

  it.each(rows)("$name", async (row) => {
    answering(row.probe);
    const s = await freshStore();
    useBurnIn(await import("../burnSettings/store"), standInBurn());
    row.setup?.(s);
    await s.useAiSubtitlesStore.getState().createTaskGroup(row.path ?? "/m/movie.mp4", row.source ?? "media", row.types, row.extra);
    const [call] = shell.callsOf("create_ai_task_group");
    const req = JSON.parse(JSON.stringify(call.args.req));
    expect(req).toMatchObject(JSON.parse(JSON.stringify(row.expect)));
    // Left-out fields are absent, not null.
    for (const [field, value] of Object.entries(row.expect)) if (value === undefined) expect(req).not.toHaveProperty(field);
    expect(shell.calls.map((c) => c.cmd).filter((c) => c !== "probe_media")).toEqual([
      "create_ai_task_group",
      "list_ai_task_groups",
      "start_ai_scheduler",
    ]);
  });

  it("stops before any task command when no burn font can be found, without the creation log", async () => {
    shell = installFakeShell((cmd) => (cmd === "list_subtitle_burn_fonts" ? ok([]) : ok(null)));
    const s = await freshStore();
    s.useAiWorkspacesStore.getState().setTranscribeWithRefineOptions({ enableBurnIn: true });
    await expect(s.useAiSubtitlesStore.getState().createTaskGroup("/m/a.mp4", "media", ["transcribe_with_refine"])).rejects.toMatchObject({
      code: "SUBTITLE_BURN_FONT_UNAVAILABLE",
      message: "Selected subtitle font is unavailable",
    });
    expect(shell.calls.map((c) => c.cmd)).toEqual(["list_subtitle_burn_fonts"]);
    expect(console.error).not.toHaveBeenCalled();
  });

  it("creates without metadata after a failed probe, and throws a failed create on with its log", async () => {
    shell = installFakeShell((cmd) => {
      if (cmd === "probe_media") return Promise.reject("ffprobe missing");
      if (cmd === "create_ai_task_group") return fail("DB_ERROR", "disk full");
      return ok([]);
    });
    const s = await freshStore();
    await expect(s.useAiSubtitlesStore.getState().createTaskGroup("/m/a.mp4", "media", ["transcribe"])).rejects.toMatchObject({ code: "DB_ERROR" });
    expect(shell.callsOf("create_ai_task_group")[0].args.req).not.toHaveProperty("metadata");
    expect(console.warn).toHaveBeenCalledWith("Failed to probe media file:", expect.anything());
    expect(console.error).toHaveBeenCalledWith("Failed to create task group:", expect.anything());
  });
});

describe("persisted options", () => {
  const stored = () => JSON.parse(localStorage.getItem(KEY) ?? "null");

  it("keeps the defaults without a record, and writes nothing until an option changes", async () => {
    const s = await freshStore();
    const st = s.useAiWorkspacesStore.getState();
    expect(st.transcriptionModeOptions).toEqual({ mode: "professional", customOptions: { enablePreAnalysis: false, refinementMode: "none" } });
    const tasks = s.useAiSubtitlesStore.getState();
    tasks.initSubtaskRuntime("s1", "transcribe");
    tasks.updateSubtaskPhase("s1", { id: "transcribing", status: "processing", progress: 0.5 });
    expect(localStorage.getItem(KEY)).toBeNull();
    st.setOutputDir("/out");
    expect(Object.keys(stored().state)).toEqual([
      "transcribeOptions",
      "transcribeWithRefineOptions",
      "transcriptionModeOptions",
      "refineOptions",
      "translateOptions",
      "transcriptOptions",
      "outputDir",
    ]);
    expect(stored().version).toBe(2);
    const setItem = vi.spyOn(Storage.prototype, "setItem");
    tasks.updateSubtaskPhase("s1", { id: "transcribing", status: "processing", progress: 0.7 });
    tasks.appendStreamChunk("s1", { type: "text", content: "x", metadata: null });
    expect(setItem).not.toHaveBeenCalled();
  });

  it("replaces version 1 by the defaults with the derived mode and writes it back at once", async () => {
    localStorage.setItem(KEY, JSON.stringify({ state: { outputDir: "/old", transcriptionModeOptions: { mode: "fast" } }, version: 1 }));
    const s = await freshStore();
    const st = s.useAiWorkspacesStore.getState();
    expect(st.outputDir).toBe("");
    expect(st.transcriptionModeOptions).toEqual({ mode: "professional", customOptions: { enablePreAnalysis: true, refinementMode: "audio" } });
    expect(stored().version).toBe(2);
    expect(stored().state.transcriptionModeOptions.mode).toBe("professional");
  });

  it.each([
    ["gemini-3.1-flash-lite-preview", "gemini-3.1-flash-lite", true],
    ["gemini-2.5-flash", "gemini-2.5-flash", false],
    ["gemini-3.5-flash", "gemini-3.5-flash", false],
    ["gpt-4o", "gemini-2.5-flash-lite", false],
    ["", "gemini-2.5-flash-lite", false],
  ])("a stored model %j loads as %s", async (model, loaded, migrated) => {
    shell = installFakeShell(() => null);
    localStorage.setItem(KEY, JSON.stringify({ state: { translateOptions: { model, targetLanguage: "fr-FR" } }, version: 2 }));
    const s = await freshStore();
    const st = s.useAiWorkspacesStore.getState();
    expect(st.translateOptions).toEqual({ model: loaded, targetLanguage: "fr-FR", outputFormats: ["srt"] });
    expect(st.refineOptions.model).toBe("gemini-2.5-flash-lite");
    expect(console.info).toHaveBeenCalledTimes(migrated ? 1 : 0);
    const logged = shell.callsOf("log_frontend_event").map((c) => c.args.event);
    expect(logged).toEqual(
      migrated
        ? [{ target: "Sub:Model", event: "migrated_legacy_model", level: "info", fields: { status: "migrated", capability: "legacy_model", model: "gemini-3.1-flash-lite-preview" } }]
        : [],
    );
  });

  it.each([
    ["text that is not JSON", "{oops"],
    ["an unknown mode", JSON.stringify({ state: { outputDir: "/x", transcriptionModeOptions: { mode: "turbo" } }, version: 2 })],
  ])("%s leaves the defaults", async (_name, text) => {
    localStorage.setItem(KEY, text);
    const s = await freshStore();
    const st = s.useAiWorkspacesStore.getState();
    expect(st.outputDir).toBe("");
    expect(st.transcriptionModeOptions.mode).toBe("professional");
    expect(localStorage.getItem(KEY)).toBe(text);
  });

  it("derives the mode from stored options without a mode record and lays speakers on pre-analysis", async () => {
    localStorage.setItem(
      KEY,
      JSON.stringify({ state: { transcribeWithRefineOptions: { enablePreAnalysis: false, refinementMode: "text", enableSpeakers: true, outputMode: "" } }, version: 2 }),
    );
    const s = await freshStore();
    const st = s.useAiWorkspacesStore.getState();
    expect(st.transcriptionModeOptions).toEqual({ mode: "custom", customOptions: { enablePreAnalysis: false, refinementMode: "text" } });
    expect(st.transcribeWithRefineOptions).toMatchObject({ enablePreAnalysis: false, enableSpeakers: false, refinementMode: "text", outputMode: "subtitles" });
  });
});

describe("runtimes", () => {
  const statuses = (s: Store, id = "s1") =>
    s.useAiSubtitlesStore.getState().subtaskRuntimes[id]?.phases.map((p) => `${p.id}:${p.status}`).join(" ");

  it("a first progress creates the full transcribe-with-refine runtime", async () => {
    const s = await freshStore();
    s.useAiSubtitlesStore.getState().updateSubtaskPhase("s1", { id: "transcribing", label: "phases.transcribing", status: "processing" });
    expect(statuses(s)).toBe(
      "preparing:completed extracting:completed transcribing:processing uploading:pending analyzing:pending refining:pending saving:pending",
    );
    expect(s.useAiSubtitlesStore.getState().subtaskRuntimes.s1.currentPhase).toBe("transcribing");
  });

  it("uploading and transcribing never complete each other; a later phase completes both", async () => {
    const s = await freshStore();
    const st = s.useAiSubtitlesStore.getState();
    st.initSubtaskRuntime("s1", "transcribe_with_refine");
    st.updateSubtaskPhase("s1", { id: "transcribing", status: "processing" });
    st.updateSubtaskPhase("s1", { id: "uploading", status: "processing" });
    expect(statuses(s)).toMatch(/^preparing:completed extracting:completed transcribing:processing uploading:processing analyzing:pending/);
    st.updateSubtaskPhase("s1", { id: "refining", status: "processing" });
    expect(statuses(s)).toMatch(/transcribing:completed uploading:completed analyzing:completed refining:processing saving:pending$/);
  });

  // The upload's last report tells how it ended, before any later phase starts.
  it.each([
    ["every chunk uploaded", "UPLOADED_AUDIO", { total: 3 }, "uploading:completed analyzing:pending", "uploading:completed analyzing:completed"],
    ["some chunks uploaded", "UPLOADED_AUDIO_PARTLY", { done: 1, total: 3 }, "uploading:failed analyzing:pending", "uploading:failed analyzing:completed"],
    ["no chunk uploaded", "UPLOADED_AUDIO_PARTLY", { done: 0, total: 3 }, "uploading:failed analyzing:skipped", "uploading:failed analyzing:skipped"],
  ])("an upload with %s ends as it ended, and a later phase leaves that end", async (_, code, params, atEnd, later) => {
    const s = await freshStore();
    const st = s.useAiSubtitlesStore.getState();
    st.initSubtaskRuntime("s1", "transcribe_with_refine");
    st.updateSubtaskPhase("s1", { id: "transcribing", status: "processing" });
    st.updateSubtaskPhase("s1", { id: "uploading", status: "processing", messageNotice: { code, params } });
    expect(statuses(s)).toContain(`transcribing:processing ${atEnd}`);
    // The analysis that never ran is not ticked by the refinement starting, nor by a good end.
    if (atEnd.endsWith("skipped")) {
      st.updateSubtaskPhase("s1", { id: "refining", status: "processing" });
      expect(statuses(s)).toContain(`transcribing:completed ${later} refining:processing`);
    } else {
      st.updateSubtaskPhase("s1", { id: "analyzing", status: "processing" });
      st.updateSubtaskPhase("s1", { id: "refining", status: "processing" });
      expect(statuses(s)).toContain(`transcribing:completed ${later} refining:processing`);
    }
    st.markSubtaskPhasesCompleted("s1");
    expect(statuses(s)).toContain(`${later} refining:completed saving:completed`);
  });

  it("an unknown phase only moves the current phase; the final shapes", async () => {
    const s = await freshStore();
    const st = s.useAiSubtitlesStore.getState();
    st.initSubtaskRuntime("s1", "translate");
    st.updateSubtaskPhase("s1", { id: "converting", status: "processing" });
    expect(statuses(s)).toBe("preparing_translate:pending translating:pending saving:pending");
    expect(s.useAiSubtitlesStore.getState().subtaskRuntimes.s1.currentPhase).toBe("converting");
    st.updateSubtaskPhase("s1", { id: "translating", status: "processing" });
    st.markSubtaskPhasesCancelled("s1");
    expect(statuses(s)).toBe("preparing_translate:completed translating:skipped saving:skipped");
    st.initSubtaskRuntime("s1", "translate");
    st.updateSubtaskPhase("s1", { id: "translating", status: "processing" });
    st.markSubtaskPhasesFailed("s1");
    expect(statuses(s)).toBe("preparing_translate:completed translating:failed saving:pending");
    st.markSubtaskPhasesCompleted("s1");
    expect(statuses(s)).toBe("preparing_translate:completed translating:completed saving:completed");
    st.markSubtaskPhasesCompleted("nobody");
    expect(s.useAiSubtitlesStore.getState().subtaskRuntimes.nobody).toBeUndefined();
  });

  it(`keeps the newest ${MAX_STREAM_CHUNKS} stream chunks`, async () => {
    const s = await freshStore();
    const st = s.useAiSubtitlesStore.getState();
    st.initSubtaskRuntime("s1", "refine");
    for (let i = 0; i < MAX_STREAM_CHUNKS + 5; i++) st.appendStreamChunk("s1", { type: "text", content: i, metadata: null });
    const chunks = s.useAiSubtitlesStore.getState().subtaskRuntimes.s1.streamChunks;
    expect(chunks).toHaveLength(MAX_STREAM_CHUNKS);
    expect([chunks[0].content, chunks[chunks.length - 1].content]).toEqual([5, MAX_STREAM_CHUNKS + 4]);
    expect(chunks[0].id).toMatch(/^[0-9a-z]{1,9}$/);
  });
});

describe("task list", () => {
  const group = (id: string, status = "processing") => ({ group: { id, status, source_file: `/m/${id}.mp4` }, subtasks: [] });

  it("applies only replies newer than the last applied, and drops groups deleted here", async () => {
    const replies: ((v: unknown) => void)[] = [];
    shell = installFakeShell((cmd) => (cmd === "list_ai_task_groups" ? new Promise((r) => replies.push(r)) : ok(null)));
    const s = await freshStore();
    const st = s.useAiSubtitlesStore.getState();
    const first = st.loadTaskGroups(true);
    const second = st.loadTaskGroups(true);
    await vi.waitFor(() => expect(replies).toHaveLength(2));
    replies[1](ok([group("a", "completed"), group("b")]));
    await second;
    replies[0](ok([group("a", "processing")]));
    await first;
    expect(s.useAiSubtitlesStore.getState().taskGroups.map((g) => g.group.status)).toEqual(["completed", "processing"]);
    await st.deleteTaskGroup("b");
    expect(s.useAiSubtitlesStore.getState().taskGroups.map((g) => g.group.id)).toEqual(["a"]);
    const third = st.loadTaskGroups(true);
    await vi.waitFor(() => expect(replies).toHaveLength(3));
    replies[2](ok([group("c"), group("b"), group("a", "completed")]));
    await third;
    expect(s.useAiSubtitlesStore.getState().taskGroups.map((g) => g.group.id)).toEqual(["c", "a"]);
    expect(s.selectActiveTaskCount(s.useAiSubtitlesStore.getState())).toBe(1);
  });

  it("a group with a step still running or waiting shows in progress, whatever its ended steps make of it", async () => {
    const s = await freshStore();
    const of = (status: string, ...subtasks: string[]) =>
      ({ group: { id: "g", status }, subtasks: subtasks.map((st, i) => ({ id: `s${i}`, status: st })) }) as unknown as TaskGroupWithSubtasks;
    const cases: [TaskGroupWithSubtasks, string][] = [
      // A translation queued behind a Gemini pause under a failed transcript: not "Partial".
      [of("partial", "completed", "failed", "pending"), "queued"],
      [of("partial", "completed", "skipped", "processing"), "processing"],
      [of("cancelled", "cancelled", "pending"), "queued"],
      [of("processing", "completed", "pending"), "processing"],
      [of("partial", "completed", "failed"), "partial"],
      [of("completed", "completed"), "completed"],
    ];
    for (const [item, shown] of cases) expect(s.shownGroupStatus(item), item.subtasks.map((x) => x.status).join(",")).toBe(shown);
    s.useAiSubtitlesStore.setState({ taskGroups: cases.map(([item]) => item) });
    expect(s.selectActiveTaskCount(s.useAiSubtitlesStore.getState())).toBe(4);
  });

  it("keeps the list after a failed load and tries again on the next ensure", async () => {
    let answer: unknown = ok([group("a")]);
    shell = installFakeShell((cmd) => (cmd === "list_ai_task_groups" ? answer : ok(null)));
    const s = await freshStore();
    const st = s.useAiSubtitlesStore.getState();
    await st.ensureTaskGroupsLoaded();
    answer = fail("DB_ERROR", "Failed to list task groups: locked");
    await st.loadTaskGroups();
    expect(s.useAiSubtitlesStore.getState()).toMatchObject({ isLoadingTasks: false, hasLoadedTaskGroups: true });
    expect(s.useAiSubtitlesStore.getState().taskGroups).toHaveLength(1);
    expect(console.error).toHaveBeenCalledWith("Failed to load task groups:", expect.anything());
    await st.ensureTaskGroupsLoaded();
    expect(shell.callsOf("list_ai_task_groups")).toHaveLength(2);
  });

  it("a visible load shows the loading flag; ensure does not start a second one", async () => {
    shell = installFakeShell((cmd) => (cmd === "list_ai_task_groups" ? NEVER : ok(null)));
    const s = await freshStore();
    void s.useAiSubtitlesStore.getState().loadTaskGroups();
    expect(s.useAiSubtitlesStore.getState().isLoadingTasks).toBe(true);
    await s.useAiSubtitlesStore.getState().ensureTaskGroupsLoaded();
    await Promise.resolve();
    expect(shell.callsOf("list_ai_task_groups")).toHaveLength(1);
  });

  it("outside the shell a load only marks the list loaded", async () => {
    const s = await freshStore();
    await s.useAiSubtitlesStore.getState().loadTaskGroups();
    expect(s.useAiSubtitlesStore.getState()).toMatchObject({ hasLoadedTaskGroups: true, isLoadingTasks: false, taskGroups: [] });
  });

  it.each([
    ["deleteTaskGroup", "delete_ai_task_group", { groupId: "a" }, "Failed to delete task group:"],
    ["cancelTaskGroup", "cancel_ai_task_group", { groupId: "a" }, "Failed to cancel task group:"],
    ["retrySubtask", "retry_ai_subtask", { subtaskId: "a" }, "Failed to retry subtask:"],
  ] as const)("%s sends %s, and a failure is logged, thrown on and leaves the list", async (action, cmd, args, log) => {
    let refuse = false;
    shell = installFakeShell((c) => {
      if (c === "list_ai_task_groups") return ok([group("a")]);
      return refuse ? fail("X", "nope") : ok({ id: "a" });
    });
    const s = await freshStore();
    await s.useAiSubtitlesStore.getState().loadTaskGroups();
    refuse = true;
    await expect(s.useAiSubtitlesStore.getState()[action]("a")).rejects.toMatchObject({ message: "nope" });
    expect(console.error).toHaveBeenCalledWith(log, expect.anything());
    expect(s.useAiSubtitlesStore.getState().taskGroups).toHaveLength(1);
    refuse = false;
    await s.useAiSubtitlesStore.getState()[action]("a");
    expect(shell.callsOf(cmd).slice(-1)[0].args).toEqual(args);
    // Delete drops the group at once; cancel and retry reload.
    expect(shell.callsOf("list_ai_task_groups")).toHaveLength(action === "deleteTaskGroup" ? 1 : 2);
  });

  it("adds only files whose path is not listed yet", async () => {
    const s = await freshStore();
    const st = s.useAiWorkspacesStore.getState();
    st.addFiles("transcribe", [s.workspaceFile("/a/x.mp4")]);
    st.addFiles("transcribe", [s.workspaceFile("/a/x.mp4"), s.workspaceFile("C:\\v\\y.mkv")]);
    expect(s.useAiWorkspacesStore.getState().fileLists.transcribe).toEqual([
      { path: "/a/x.mp4", filename: "x.mp4" },
      { path: "C:\\v\\y.mkv", filename: "y.mkv" },
    ]);
    expect(s.useAiWorkspacesStore.getState().fileLists.translate).toEqual([]);
  });
});
