// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, renderHook } from "@testing-library/react";
import { installFakeShell, NEVER, ok, fail, removeFakeShell, type FakeShell } from "../../test/fakeShell";
import { toastQueue } from "../../bridge/toast";
import { useAiWorkspacesStore, workspaceFile, type BurnInSources } from "../../stores/aiSubtitles";
import { burnInSources } from "../../stores/burnSettings/store";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { SPEECH_MODELS, defaultTranscribeWithRefineOptions, defaultTranscriptionModeOptions, type RefinementMode } from "../../stores/aiSubtitles/tables";
import { checkApiKeyRequirements, loadApiKeyStatuses, type ApiKeyStatuses } from "./apiKeys";
import { formatDurationMs, moveEntry, reorderTarget } from "./fileFormat";
import { submitWorkspace } from "./submit";
import { toggleTranslateFormat } from "./translateFormats";
import { PROBE_CONCURRENCY, useFileInfos } from "./useFileInfos";
import {
  derive,
  fillWorkingCopy,
  setPreAnalysis,
  setRefinement,
  setSubtitles,
  setTranscript,
  setTranslate,
  startWrites,
  toggleFormat,
  type WorkingCopy,
} from "./workingCopy";

const t = ((key: string) => key) as never;
const EXPORT = { container: "mkv", videoCodec: "h265", qualityMode: "small", crf: 26, encoderPreset: "medium", audioMode: "aac", audioBitrate: "256k" };

const statuses = (groq: boolean, openai: boolean, gemini: boolean): ApiKeyStatuses => ({ groq, openai, gemini });

describe("checkApiKeyRequirements", () => {
  const cases: [string, Parameters<typeof checkApiKeyRequirements>, unknown][] = [
    ["bare id means groq, fast subtitles need only it", ["whisper-large-v3", false, "none", "subtitles", false, statuses(true, false, false)], { type: "none" }],
    ["bare id without groq key", ["whisper-large-v3", false, "none", "subtitles", false, statuses(false, true, true)], { type: "transcribeKey", provider: "groq", geminiAlsoNeeded: false }],
    ["openai id needs the openai key", ["openai:whisper-1", false, "none", "subtitles", false, statuses(true, false, true)], { type: "transcribeKey", provider: "openai", geminiAlsoNeeded: false }],
    ["unknown provider", ["azure:whisper", false, "none", "subtitles", false, statuses(true, true, true)], { type: "invalidTranscribeModel", model: "azure:whisper" }],
    ["pre-analysis needs gemini", ["groq:x", true, "none", "subtitles", false, statuses(true, false, false)], { type: "transcribeGemini" }],
    ["text refinement needs gemini", ["groq:x", false, "text", "subtitles", false, statuses(true, false, false)], { type: "transcribeGemini" }],
    ["audio refinement needs gemini", ["groq:x", false, "audio", "subtitles", false, statuses(true, false, false)], { type: "transcribeGemini" }],
    ["transcript output needs gemini", ["groq:x", false, "none", "transcript", false, statuses(true, false, false)], { type: "transcribeGemini" }],
    ["both outputs need gemini", ["groq:x", false, "none", "both", false, statuses(true, false, false)], { type: "transcribeGemini" }],
    ["translation needs gemini", ["groq:x", false, "none", "subtitles", true, statuses(true, false, false)], { type: "transcribeGemini" }],
    ["both keys missing", ["groq:x", true, "audio", "subtitles", false, statuses(false, false, false)], { type: "transcribeKey", provider: "groq", geminiAlsoNeeded: true }],
    ["speech key missing, gemini stored", ["openai:whisper-1", true, "audio", "both", true, statuses(false, false, true)], { type: "transcribeKey", provider: "openai", geminiAlsoNeeded: false }],
    ["professional with everything stored", ["groq:x", true, "audio", "both", true, statuses(true, false, true)], { type: "none" }],
  ];
  it.each(cases)("%s", (_name, args, expected) => {
    expect(checkApiKeyRequirements(...args)).toEqual(expected);
  });

  // The form decides before any subtask exists; the back end decides for every stored subtask
  // (its record's "required_keys"). Both answer the table the back end's tests read.
  type Plan = { name: string; task_type: string; options: Record<string, unknown> | null; required_keys: string[] };
  const plans: Plan[] = JSON.parse(readFileSync(resolve(process.cwd(), "../tests/commands/ai_subtitles/model/fixtures/subtask_plans.json"), "utf8"));
  const keysOf = (type: string) => plans.find((p) => p.task_type === type)!.required_keys;
  const formRuns = plans.filter(
    (p) => p.task_type === "transcribe_with_refine" && p.options !== null && SPEECH_MODELS.some((m) => m.id === p.options!.transcribe_model),
  );
  it.each(formRuns.flatMap((p) => (["subtitles", "both", "translated"] as const).map((extra) => [p.name, extra, p] as const)))(
    "%s, %s: the keys the back end plans",
    (_name, extra, plan) => {
      const o = plan.options!;
      const preAnalysis = o.glossary_mode !== "off" || o.enable_speakers === true;
      const follow = extra === "both" ? keysOf("transcript") : extra === "translated" ? keysOf("translate") : [];
      const needed = new Set([...plan.required_keys, ...follow]);
      const speech = plan.required_keys[0] as "groq" | "openai";
      const issue = checkApiKeyRequirements(
        o.transcribe_model as string,
        preAnalysis,
        o.refinement_mode as RefinementMode,
        extra === "both" ? "both" : "subtitles",
        extra === "translated",
        statuses(false, false, false),
      );
      expect(issue).toEqual({ type: "transcribeKey", provider: speech, geminiAlsoNeeded: needed.has("gemini") });
    },
  );
});

describe("key status reading", () => {
  afterEach(() => removeFakeShell());
  it("reads the three providers at once; a reply without data counts as not configured", async () => {
    const shell = installFakeShell((_cmd, args) =>
      args.provider === "groq" ? ok({ configured: true }) : args.provider === "openai" ? { success: true, data: null, error: null } : ok({ configured: false }),
    );
    expect(await loadApiKeyStatuses()).toEqual({ groq: true, openai: false, gemini: false });
    expect(shell.callsOf("get_api_key_status").map((c) => c.args.provider).sort()).toEqual(["gemini", "groq", "openai"]);
  });
});

const store = (refine: Record<string, unknown> = {}, mode: Record<string, unknown> = {}) => ({
  transcribeWithRefineOptions: { ...defaultTranscribeWithRefineOptions(), ...refine },
  transcriptionModeOptions: { ...defaultTranscriptionModeOptions(), ...mode },
});

describe("working copy", () => {
  it("fills from the store with the transcript-only and missing-value rules", () => {
    const cases: [Record<string, unknown>, Partial<WorkingCopy>][] = [
      [{ outputMode: "", enableTranslate: true, enableBurnIn: true, burnInSubtitleSource: "translated" }, { outputMode: "subtitles", enableTranslate: true, enableBurnIn: true, burnInSubtitleSource: "translated" }],
      [{ outputMode: "transcript", enableTranslate: true, enableBurnIn: true, burnInSubtitleSource: "translated" }, { enableTranslate: false, enableBurnIn: false, burnInSubtitleSource: "original" }],
      [{ enableTranslate: false, burnInSubtitleSource: "translated" }, { burnInSubtitleSource: "original" }],
      [
        { translateTargetLanguage: "", translateOutputFormats: undefined, transcriptTargetLanguage: "", transcriptOutputFormats: undefined },
        { translateTargetLanguage: "en-US", translateOutputFormats: ["srt"], transcriptTargetLanguage: "auto", transcriptOutputFormats: ["markdown"] },
      ],
    ];
    for (const [refine, expected] of cases) expect(fillWorkingCopy(store(refine))).toMatchObject(expected);
    expect(fillWorkingCopy(store({}, { mode: "custom", customOptions: { enablePreAnalysis: true, refinementMode: "text" } }))).toMatchObject({
      mode: "custom",
      custom: { enablePreAnalysis: true, refinementMode: "text" },
    });
  });

  it("audio input turns burn-in off without forgetting the choice", () => {
    const wc = fillWorkingCopy(store({ enableBurnIn: true }));
    expect(derive(wc, false).burnInEffective).toBe(true);
    expect(derive(wc, true).burnInEffective).toBe(false);
    expect(startWrites(wc, true, EXPORT).refine.enableBurnIn).toBe(false);
  });

  it("output toggles refuse the last output and reset what depends on subtitles", () => {
    const subsOnly = fillWorkingCopy(store({ outputMode: "subtitles", enableTranslate: true, enableBurnIn: true, burnInSubtitleSource: "translated" }));
    expect(setSubtitles(subsOnly, false)).toEqual({ refused: "toast.minOneOutputContent" });
    const both = { ...subsOnly, outputMode: "both" as const };
    expect(setSubtitles(both, false).wc).toMatchObject({ outputMode: "transcript", enableTranslate: false, enableBurnIn: false, burnInSubtitleSource: "original" });
    expect(setSubtitles(setSubtitles(both, false).wc!, true).wc!.outputMode).toBe("both");
    expect(setTranscript(subsOnly, true).wc!.outputMode).toBe("both");
    expect(setTranscript(both, false).wc!.outputMode).toBe("subtitles");
    expect(setTranscript({ ...subsOnly, outputMode: "transcript" }, false)).toEqual({ refused: "toast.minOneOutputContent" });
    expect(setTranslate(subsOnly, false).wc).toMatchObject({ enableTranslate: false, burnInSubtitleSource: "original" });

    const formats: [keyof Pick<WorkingCopy, "outputFormats" | "translateOutputFormats" | "transcriptOutputFormats">, string, string][] = [
      ["outputFormats", "srt", "toast.minOneSubtitleFormat"],
      ["translateOutputFormats", "srt", "toast.minOneSubtitleFormat"],
      ["transcriptOutputFormats", "markdown", "toast.minOneTranscriptFormat"],
    ];
    for (const [field, only, toast] of formats) {
      const wc = { ...subsOnly, [field]: [only] };
      expect(toggleFormat(wc, field, only)).toEqual({ refused: toast });
      const two = toggleFormat(wc, field, field === "transcriptOutputFormats" ? "txt" : "vtt").wc!;
      expect(toggleFormat(two, field, only).wc![field]).toHaveLength(1);
    }
  });

  it("custom choice: pre-analysis rules out no refinement", () => {
    const wc = fillWorkingCopy(store({}, { mode: "custom", customOptions: { enablePreAnalysis: false, refinementMode: "none" } }));
    expect(setPreAnalysis(wc, true).custom).toEqual({ enablePreAnalysis: true, refinementMode: "audio" });
    expect(setRefinement(setPreAnalysis(wc, true), "none").custom).toEqual({ enablePreAnalysis: false, refinementMode: "none" });
    const textChoice = setRefinement(wc, "text");
    // Leaving "custom" and coming back keeps the choice.
    expect({ ...{ ...textChoice, mode: "fast" as const }, mode: "custom" as const }.custom).toEqual({ enablePreAnalysis: false, refinementMode: "text" });
    expect(derive({ ...textChoice, mode: "fast" }, false).resolved).toEqual({ enablePreAnalysis: false, refinementMode: "none" });
  });
});

describe("translation formats", () => {
  it.each([
    [["srt"], "vtt", ["srt", "vtt"], undefined],
    [["srt", "vtt"], "srt", ["vtt"], undefined],
    [["vtt"], "vtt", ["srt"], "toast.minOneOutputFormat"],
    [["srt"], "srt", ["srt"], "toast.minOneOutputFormat"],
    [undefined, "vtt", ["srt", "vtt"], undefined],
  ])("%j click %s", (current, id, formats, refused) => {
    expect(toggleTranslateFormat(current as string[] | undefined, id)).toEqual({ formats, refused });
  });
});

describe("file list helpers", () => {
  it("formats durations and finds reorder targets from fixed row offsets", () => {
    expect([undefined, 0, 65_400, 3_600_000, 36_005_000].map(formatDurationMs)).toEqual(["--:--", "0:00", "1:05", "1:00:00", "10:00:05"]);
    // Rows of 40: middles at 20, 60, 100.
    expect([0, 19, 21, 59, 61, 500].map((y) => reorderTarget(y, 3, 40))).toEqual([0, 0, 1, 1, 2, 2]);
    expect(moveEntry(["a", "b", "c"], 0, 2)).toEqual(["b", "c", "a"]);
  });
});

// The real store against a scripted back end.
let shell: FakeShell;
let created: Record<string, unknown>[];
function backEnd(failOn?: string, hold?: { release?: () => void }) {
  created = [];
  shell = installFakeShell((cmd, args) => {
    if (cmd === "probe_media") return ok({ duration: 10, file_size: 100 });
    if (cmd === "list_ai_task_groups") return ok([]);
    if (cmd === "start_ai_scheduler") return ok("started");
    if (cmd === "create_ai_task_group") {
      const req = args.req as Record<string, unknown>;
      if (req.source_file === failOn) return fail("INTERNAL", "boom");
      created.push(req);
      if (hold && !hold.release) return new Promise((resolve) => (hold.release = () => resolve(ok({ group: { id: "g" }, subtasks: [] }))));
      return ok({ group: { id: `g${created.length}` }, subtasks: [] });
    }
    return NEVER;
  });
}

const subtasks = (req: Record<string, unknown>) =>
  (req.subtasks as { task_type: string; depends_on_index?: number; options?: Record<string, unknown> }[]).map((s) => [s.task_type, s.depends_on_index ?? null]);

function queue(key: "transcribe" | "translate", paths: string[]) {
  useAiWorkspacesStore.getState().setFiles(key, paths.map(workspaceFile));
}

async function startWith(refine: Record<string, unknown>, mode: Record<string, unknown> = { mode: "fast" }) {
  const wc = fillWorkingCopy(store(refine, mode));
  const writes = startWrites(wc, false, EXPORT);
  useAiWorkspacesStore.getState().setTranscriptionModeOptions(writes.mode);
  useAiWorkspacesStore.getState().setTranscribeWithRefineOptions(writes.refine);
  queue("transcribe", ["/m/a.mp4"]);
  expect(await submitWorkspace("transcribe", t)).toBe("done");
  return created[0];
}

function useBurnIn(sources: BurnInSources) {
  vi.spyOn(burnInSources, "exportSettings").mockImplementation(sources.exportSettings);
  vi.spyOn(burnInSources, "applyBurnFont").mockImplementation(sources.applyBurnFont);
}

describe("submission", () => {
  beforeEach(() => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "warn").mockImplementation(() => {});
    useBurnIn({
      exportSettings: () => ({ ...EXPORT, style: { size: "large" } }),
      applyBurnFont: async (s) => ({ ...s, font_family: "Noto Sans" }),
    });
    toastQueue.remove(...toastQueue.list().map((x) => x.id));
  });
  afterEach(() => {
    vi.restoreAllMocks();
    removeFakeShell();
    useAiWorkspacesStore.getState().clearFiles("transcribe");
    useAiWorkspacesStore.getState().clearFiles("translate");
  });

  it("sends the subtasks and dependencies of each output choice", async () => {
    const cases: [string, Record<string, unknown>, (string | number | null)[][]][] = [
      ["subtitles only", { outputMode: "subtitles", outputFormats: ["srt", "vtt"] }, [["transcribe_with_refine", null]]],
      ["transcript only", { outputMode: "transcript" }, [["transcribe_with_refine", null], ["transcript", 0]]],
      ["subtitles and transcript", { outputMode: "both" }, [["transcribe_with_refine", null], ["transcript", 0]]],
      ["subtitles and translation", { outputMode: "subtitles", enableTranslate: true }, [["transcribe_with_refine", null], ["translate", 0]]],
      [
        "translation burned in",
        { outputMode: "subtitles", enableTranslate: true, enableBurnIn: true, burnInSubtitleSource: "translated" },
        [["transcribe_with_refine", null], ["translate", 0], ["burn_in", 1]],
      ],
      [
        "everything, original burned in",
        { outputMode: "both", enableTranslate: true, enableBurnIn: true, burnInSubtitleSource: "original" },
        [["transcribe_with_refine", null], ["transcript", 0], ["translate", 0], ["burn_in", 0]],
      ],
    ];
    for (const [name, refine, expected] of cases) {
      backEnd();
      const req = await startWith(refine);
      expect(subtasks(req), name).toEqual(expected);
      const first = (req.subtasks as { options: Record<string, unknown> }[])[0].options;
      expect(first.output_formats, name).toEqual(refine.outputMode === "transcript" ? ["srt"] : (refine.outputFormats ?? ["srt"]));
    }
  });

  it("the mode decides glossary, speakers and refinement", async () => {
    const cases: [Record<string, unknown>, unknown[]][] = [
      [{ mode: "fast" }, ["off", false, "none"]],
      [{ mode: "professional" }, ["on", true, "audio"]],
      [{ mode: "custom", customOptions: { enablePreAnalysis: true, refinementMode: "text" } }, ["on", true, "text"]],
      [{ mode: "custom", customOptions: { enablePreAnalysis: false, refinementMode: "audio" } }, ["off", false, "audio"]],
    ];
    for (const [mode, expected] of cases) {
      backEnd();
      const req = await startWith({ outputMode: "subtitles" }, mode);
      const o = (req.subtasks as { options: Record<string, unknown> }[])[0].options;
      expect([o.glossary_mode, o.enable_speakers, o.refinement_mode], JSON.stringify(mode)).toEqual(expected);
    }
  });

  it("a failure stops the loop with one toast and keeps every file listed", async () => {
    backEnd("/m/2.mp4");
    queue("transcribe", ["/m/1.mp4", "/m/2.mp4", "/m/3.mp4"]);
    expect(await submitWorkspace("transcribe", t)).toBe("failed");
    expect(created.map((r) => r.source_file)).toEqual(["/m/1.mp4"]);
    expect(shell.callsOf("create_ai_task_group")).toHaveLength(2);
    expect(toastQueue.list().map((x) => x.title)).toEqual(["common:taskStatus.failed"]);
    expect(useAiWorkspacesStore.getState().fileLists.transcribe.map((f) => f.path)).toEqual(["/m/1.mp4", "/m/2.mp4", "/m/3.mp4"]);
  });

  it("a font failure shows the font toast", async () => {
    backEnd();
    useBurnIn({ exportSettings: () => ({ ...EXPORT, style: {} }), applyBurnFont: () => Promise.reject(Object.assign(new Error("x"), { code: "SUBTITLE_BURN_FONT_UNAVAILABLE" })) });
    useAiWorkspacesStore.getState().setTranscribeWithRefineOptions({ outputMode: "subtitles", enableBurnIn: true });
    queue("transcribe", ["/m/1.mp4"]);
    expect(await submitWorkspace("transcribe", t)).toBe("failed");
    expect(toastQueue.list().map((x) => x.title)).toEqual(["subtitleBurn.errors.fontUnavailable"]);
  });

  it("a second start while one runs is ignored, and a file added meanwhile stays queued", async () => {
    const hold: { release?: () => void } = {};
    backEnd(undefined, hold);
    queue("translate", ["/s/a.srt", "/s/b.vtt"]);
    const first = submitWorkspace("translate", t);
    await vi.waitFor(() => expect(hold.release).toBeDefined());
    expect(await submitWorkspace("translate", t)).toBe("busy");
    useAiWorkspacesStore.getState().addFiles("translate", [workspaceFile("/s/late.srt")]);
    hold.release!();
    expect(await first).toBe("done");
    expect(created.map((r) => r.source_file)).toEqual(["/s/a.srt", "/s/b.vtt"]);
    expect(useAiWorkspacesStore.getState().fileLists.translate.map((f) => f.path)).toEqual(["/s/late.srt"]);
    const vtt = created[1].subtasks as { input: Record<string, unknown>; options: Record<string, unknown> }[];
    expect(vtt[0].input).toMatchObject({ srt_path: "/s/b.vtt" });
    expect(vtt[0].input.verbose_json_path).toBeUndefined();
  });
});

describe("useFileInfos", () => {
  afterEach(() => removeFakeShell());

  it("probes a few at a time, each path once, and starts no queued probe after unmount", async () => {
    const held: (() => void)[] = [];
    const shell = installFakeShell((cmd) =>
      cmd === "probe_media" ? new Promise((resolve) => held.push(() => resolve(ok({ duration: 2, file_size: 10 })))) : null,
    );
    const paths = Array.from({ length: PROBE_CONCURRENCY + 3 }, (_, i) => `/m/${i}.mp4`);
    const { result, unmount } = renderHook(() => useFileInfos());
    act(() => {
      result.current.probe(paths);
      result.current.probe(paths.slice(0, 2));
    });
    await vi.waitFor(() => expect(held).toHaveLength(PROBE_CONCURRENCY));
    expect(shell.callsOf("probe_media")).toHaveLength(PROBE_CONCURRENCY);

    await act(async () => held.shift()!());
    await vi.waitFor(() => expect(result.current.fileInfos).toEqual([{ path: "/m/0.mp4", duration_ms: 2000, file_size: 10 }]));
    expect(shell.callsOf("probe_media")).toHaveLength(PROBE_CONCURRENCY + 1);

    unmount();
    for (const release of held.splice(0)) release();
    await new Promise((r) => setTimeout(r, 30));
    expect(shell.callsOf("probe_media").map((c) => c.args.path)).toEqual(paths.slice(0, PROBE_CONCURRENCY + 1));
  });
});
