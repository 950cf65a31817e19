import { describe, expect, it } from "vitest";
import type { TFunction } from "i18next";
import type { SubTask, TaskGroupWithSubtasks } from "../../bridge/commands";
import type { PhaseEntry } from "../../stores/aiSubtitles";
import {
  compoundExtension,
  detailOrder,
  formatDuration,
  formatFileSize,
  formatPhaseLabel,
  formatTaskTime,
  groupDisplayName,
  liveStatusPhase,
  primaryOutputPath,
  primaryTaskType,
  middleTruncate,
  offeredRetry,
  phaseListLabel,
  retryChain,
  retryHeldUntil,
  runningMessage,
  runtimeFromSubtask,
  skipBlocker,
  subtaskErrorDetail,
  subtaskErrorKey,
  subtaskOutputs,
  subtaskWarning,
  canRefineAgain,
  canTranslateRest,
  canRetrySubtask,
  keyToFix,
  rerunOnRefinedChain,
  waitsForGeminiCooldown,
  warningKeyToFix,
  serviceErrorText,
  quotaResetText,
  warningSentences,
  withServicePhases,
  withWarningPhases,
} from "./taskFormat";
import { createI18n } from "../../i18n";

const sub = (fields: Partial<SubTask> & { task_type: string }): SubTask =>
  ({ id: fields.task_type, group_id: "g", status: "pending", phase: null, ...fields }) as SubTask;
const grp = (source_file: string, source_type: string, subtasks: SubTask[], status = "completed"): TaskGroupWithSubtasks => ({
  group: { id: "g", status, source_file, source_type, created_at: 1 },
  subtasks,
});
const t = ((key: string) => `<${key}>`) as unknown as TFunction;

describe("names and outputs", () => {
  const transcription = { type: "transcription", srt_path: "/o/talk.srt", vtt_path: "", txt_path: "/o/talk.txt", verbose_json_path: "/o/talk.verbose.json" };
  it.each([
    ["a media group shows the source", grp("/m/talk.mp4", "media", [sub({ task_type: "transcribe" })]), "talk.mp4"],
    ["a burn group without output uses the default container", grp("/videos/clip.mov", "subtitle_burn", [sub({ task_type: "burn_in" })]), "clip.burned.mp4"],
    [
      "a burn group takes its container option",
      grp("C:\\videos\\clip.mov", "subtitle_burn", [sub({ task_type: "burn_in", options: { type: "burn_in", container: "mkv" } })]),
      "clip.burned.mkv",
    ],
    [
      "a burned video names the group",
      grp("/v/clip.mov", "subtitle_burn", [sub({ task_type: "burn_in", output: { type: "subtitle_burn", output_video_path: "/o/clip.burned (2).mp4" } })]),
      "clip.burned (2).mp4",
    ],
    ["a burn group without a burn subtask shows the source", grp("/v/clip.mov", "subtitle_burn", []), "clip.mov"],
  ])("%s", (_n, item, name) => expect(groupDisplayName(item)).toBe(name));

  it.each([
    [grp("/v/a.mp4", "subtitle_burn", []), "burn_in"],
    [grp("/s/a.srt", "subtitle", [sub({ task_type: "transcribe" })]), "translate"],
    [grp("/m/a.mp4", "media", [sub({ task_type: "translate" }), sub({ task_type: "transcript" }), sub({ task_type: "transcribe" })]), "transcribe"],
    [grp("/m/a.mp4", "media", [sub({ task_type: "refine" })]), "refine"],
  ])("primary type %#", (item, type) => expect(primaryTaskType(item)).toBe(type));

  it.each([
    ["the first output decides", [sub({ task_type: "transcribe_with_refine", output: transcription }), sub({ task_type: "translate", output: { type: "translation", translated_srt_path: "/o/t.srt" } })], "/o/talk.srt"],
    ["a burned video wins wherever it is", [sub({ task_type: "transcribe_with_refine", output: transcription }), sub({ task_type: "burn_in", output: { type: "subtitle_burn", output_video_path: "/o/v.mp4" } })], "/o/v.mp4"],
    ["subtasks without output are passed over", [sub({ task_type: "refine" }), sub({ task_type: "transcript", output: { type: "transcript", markdown_path: "/o/t.md" } })], "/o/t.md"],
    ["no outputs, none", [sub({ task_type: "transcribe" })], null],
  ])("primary output: %s", (_n, subtasks, path) => expect(primaryOutputPath(grp("/m/talk.mp4", "media", subtasks))).toBe(path));

  it("lists a card's outputs without the verbose JSON, and shows them by compound extension", () => {
    expect(subtaskOutputs(sub({ task_type: "transcribe", output: transcription }))).toEqual(["/o/talk.srt", "/o/talk.txt"]);
    expect(subtaskOutputs(sub({ task_type: "transcribe" }))).toEqual([]);
    const translation = { type: "translation", translated_srt_path: "/o/talk.en.srt", target_language: "en", vtt_path: "/o/talk.en.vtt" };
    expect(subtaskOutputs(sub({ task_type: "translate", output: translation }))).toEqual(["/o/talk.en.srt", "/o/talk.en.vtt"]);
    expect(subtaskOutputs(sub({ task_type: "translate", output: { ...translation, vtt_path: null } }))).toEqual(["/o/talk.en.srt"]);
    expect(["/o/talk.origin.srt", "/o/talk.burned.mp4", "/o/talk.srt", "/o/README", "C:\\o\\a.b.c.vtt"].map(compoundExtension)).toEqual([
      ".origin.srt",
      ".burned.mp4",
      ".srt",
      ".README",
      ".c.vtt",
    ]);
  });
});

describe("formats", () => {
  it.each([
    [0, "0:00"],
    [59.9, "0:59"],
    [3600, "1:00:00"],
    [3909, "1:05:09"],
    [309, "5:09"],
    [undefined, "-"],
    [Number.NaN, "-"],
  ])("duration %s reads %s", (s, text) => expect(formatDuration(s)).toBe(text));

  it.each([
    [0, "0.0 B"],
    [1023, "1023.0 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1048576, "1.0 MB"],
    [1024 ** 4, "1024.0 GB"],
    [null, "-"],
  ])("size %s reads %s", (b, text) => expect(formatFileSize(b)).toBe(text));

  it("shows task times in local time, padded", () => {
    const seconds = new Date(2026, 0, 5, 14, 3).getTime() / 1000;
    expect(formatTaskTime(seconds)).toBe("2026/01/05 14:03");
  });

  it.each([
    [{ progress: 1.2 }, "<phases.rendering> 100%"],
    [{ progress: -0.1 }, "<phases.rendering> 0%"],
    [{ progress: null }, "<phases.rendering>"],
    [{ progress: 0.5, currentStep: 3, totalSteps: 8 }, "<phases.rendering> 3/8"],
    [{ progress: 0.5, currentStep: 1, totalSteps: 1 }, "<phases.rendering> 50%"],
    [{ progress: 0.5, status: "completed" as const }, "<phases.rendering>"],
  ])("phase label %j", (fields, text) => {
    expect(formatPhaseLabel({ id: "rendering", label: "phases.rendering", status: "processing", ...fields }, t)).toBe(text);
  });
});

describe("one figure per card", () => {
  const step = (fields: Partial<PhaseEntry>): PhaseEntry => ({ id: "preparing", label: "phases.preparing", status: "processing", progress: 0.14, ...fields });
  it.each([
    // The message's own figure stands alone: "Analyzing audio (68%)" over "Preparing audio".
    ["a worded percentage", step({ messageNotice: { code: "ANALYZING_AUDIO_PERCENT", params: { percent: 68 } } }), "<phases.preparing>"],
    ["a worded count", step({ messageNotice: { code: "TRANSCRIBING_PARTS", params: { done: 2, total: 5 } }, currentStep: 2, totalSteps: 5 }), "<phases.preparing>"],
    ["an English percentage", step({ message: "Analyzing audio (68%)" }), "<phases.preparing>"],
    // A message without a figure leaves the label's.
    ["a message without one", step({ messageNotice: { code: "TRANSCRIBING_SPEECH", params: {} } }), "<phases.preparing> 14%"],
    ["no message", step({}), "<phases.preparing> 14%"],
  ])("%s", (_n, phase, label) => expect(phaseListLabel(phase, [phase], t)).toBe(label));

  it("only the phase whose message the card shows gives up its figure", () => {
    const transcribing = step({ id: "transcribing", label: "phases.transcribing", currentStep: 3, totalSteps: 8, message: "3/8" });
    const uploading = step({ id: "uploading", label: "phases.uploading", progress: 0.3, message: "Uploading to Google (2/5)" });
    const phases = [transcribing, uploading];
    expect(phaseListLabel(transcribing, phases, t)).toBe("<phases.transcribing> 3/8");
    expect(phaseListLabel(uploading, phases, t)).toBe("<phases.uploading>");
  });
});

describe("phases of the views", () => {
  const shape = (s: SubTask) => runtimeFromSubtask(s)?.phases.map((p) => `${p.id}:${p.status}`).join(" ") ?? null;
  const twrOptions = { type: "transcribe_with_refine", refinement_mode: "audio", glossary_mode: "off", enable_speakers: false };
  // The list the back end plans for those options.
  const planned_phases = ["preparing", "extracting", "transcribing", "uploading", "refining", "saving"];

  it.each([
    ["a failed refine step", sub({ task_type: "transcribe_with_refine", status: "failed", phase: "refining", options: twrOptions, planned_phases }),
      "preparing:completed extracting:completed transcribing:completed uploading:completed refining:failed saving:pending"],
    ["a processing upload runs beside the transcription", sub({ task_type: "transcribe_with_refine", status: "processing", phase: "uploading", options: twrOptions, planned_phases }),
      "preparing:completed extracting:completed transcribing:processing uploading:processing refining:pending saving:pending"],
    ["completed without a phase", sub({ task_type: "translate", status: "completed" }), "preparing_translate:completed translating:completed saving:completed"],
    ["cancelled in its phase", sub({ task_type: "burn_in", status: "cancelled", phase: "rendering" }),
      "preparing_video:completed probing:completed rendering:skipped verifying:pending saving:pending"],
    ["pending without a phase", sub({ task_type: "transcribe", status: "pending" }), null],
    // Back to pending for a cooldown: nothing ticked before this attempt runs.
    ["pending in its phase", sub({ task_type: "translate", status: "pending", phase: "translating" }), "preparing_translate:pending translating:pending saving:pending"],
    ["a phase outside the list", sub({ task_type: "transcribe", status: "cancelled", phase: "cancelled_by_user" }), null],
  ])("%s", (_n, s, phases) => expect(shape(s)).toBe(phases));

  it("a row's live status: the last processing phase of the running subtask, else its stored phase", () => {
    const item = grp("/m/a.mp4", "media", [sub({ id: "a", task_type: "transcribe", status: "completed" }), sub({ id: "b", task_type: "translate", status: "processing", phase: "translating" })], "processing");
    expect(liveStatusPhase(item, {})).toEqual({ id: "translating", label: "phases.translating", status: "processing" });
    const runtime = runtimeFromSubtask(sub({ id: "b", task_type: "transcribe_with_refine", status: "processing", phase: "uploading" }))!;
    expect(liveStatusPhase(item, { b: runtime })?.id).toBe("uploading");
    expect(liveStatusPhase(grp("/m/a.mp4", "media", [sub({ task_type: "transcribe", status: "pending", phase: "cancelled_by_user" })]), {})).toBeNull();
  });

  it("orders the dialog's subtasks by type, keeping the list order within a type", () => {
    const order = detailOrder([
      sub({ id: "1", task_type: "burn_in" }),
      sub({ id: "2", task_type: "other" }),
      sub({ id: "3", task_type: "translate" }),
      sub({ id: "4", task_type: "transcribe_with_refine" }),
      sub({ id: "5", task_type: "translate" }),
    ]);
    expect(order.map((s) => s.id)).toEqual(["4", "3", "5", "1", "2"]);
  });

  it.each([
    [sub({ task_type: "x", status: "cancelled", error: { code: "TIMEOUT" } }), null],
    [sub({ task_type: "x", status: "cancelled", error: { code: "INTERRUPTED", message: "Task was interrupted when the app closed previously" } }), "taskDetail.interrupted"],
    [sub({ task_type: "x", status: "failed", error: { code: "SPEECH_SERVICE_UNAVAILABLE" } }), "errors.codes.SPEECH_SERVICE_UNAVAILABLE"],
    [sub({ task_type: "x", status: "skipped", error: { code: "TIMEOUT" } }), "errors.codes.TIMEOUT"],
    [sub({ task_type: "x", status: "failed", error: { code: "SOMETHING_NEW", message: "raw" } }), "errors.codes.UNKNOWN_ERROR"],
    [sub({ task_type: "x", status: "failed", error: { code: "SUBTITLE_BURN_FONT_UNAVAILABLE" } }), "errors.codes.SUBTITLE_BURN_FONT_UNAVAILABLE"],
    [sub({ task_type: "x", status: "failed" }), null],
  ])("error text %#", (s, key) => expect(subtaskErrorKey(s)).toBe(key));
});

describe("what went wrong", () => {
  const failed = (error: Record<string, unknown>) => sub({ task_type: "translate", status: "failed", error });
  it.each([
    ["a specific user text is shown", failed({ code: "SPEECH_SERVICE_UNAVAILABLE", message: "API error (503)", user_message: "The speech service is temporarily unavailable (Groq). Please try again in a few minutes." }),
      "The speech service is temporarily unavailable (Groq). Please try again in a few minutes."],
    ["a generic user text gives way to the message's first line", failed({ code: "BAD_REQUEST", message: "1 of 4 parts failed (00:20\u201300:30): API error (400 Bad Request)\nsecond line", user_message: "Invalid request parameters" }),
      "1 of 4 parts failed (00:20\u201300:30): API error (400 Bad Request)"],
    ["UNKNOWN_ERROR always shows the message", failed({ code: "UNKNOWN_ERROR", message: "the file is not UTF-8 text; save it as UTF-8", user_message: "Processing failed: the file is not UTF-8 text; save it as UTF-8" }),
      "the file is not UTF-8 text; save it as UTF-8"],
    ["SUBTITLE_BURN_FAILED always shows the message", failed({ code: "SUBTITLE_BURN_FAILED", message: "SUBTITLE_BURN_FAILED: input has no video stream", user_message: "Subtitle burn failed. Check the video, subtitle file, and output location." }),
      "SUBTITLE_BURN_FAILED: input has no video stream"],
    ["a subtitle the translation cannot read shows the back end's English under its code", failed({ code: "SUBTITLE_NOT_UTF8", message: "Failed to read subtitle file: the file is not UTF-8 text; save it as UTF-8", user_message: "The subtitle file is not UTF-8 text. Save it as UTF-8 and add it again." }),
      "Failed to read subtitle file: the file is not UTF-8 text; save it as UTF-8"],
    ["a Groq anomaly whose one more try failed shows the service's words, not a retry still to come", failed({ code: "CONDITIONAL", provider: "groq", message: "API error (422 Unprocessable Entity)", user_message: "Processing anomaly detected; retrying" }),
      "API error (422 Unprocessable Entity)"],
    ["an unknown code shows the message", failed({ code: "HTTP_302", message: "Request failed (HTTP 302)", user_message: "Request failed (HTTP 302)" }), "Request failed (HTTP 302)"],
    ["a text equal to the code's own is not repeated", failed({ code: "TIMEOUT", message: "Request timed out", user_message: "Request timed out" }), null],
    ["a text opening with the code's own sentence gives way to the message", failed({ code: "TIMEOUT", message: "No answer in 120 s", user_message: "Request timed out. Please try again." }),
      "No answer in 120 s"],
    ["a Gemini outage text repeating its first sentence gives way to the message", failed({ code: "GEMINI_UNAVAILABLE", provider: "gemini", message: "Gemini service cooldown is active, skipping translate for about 592s.", user_message: "Gemini is temporarily unavailable. Please try again in a few minutes." }),
      "Gemini service cooldown is active, skipping translate for about 592s."],
    ["an outage text that only adds the service the card names gives way to the message", failed({ code: "SPEECH_SERVICE_UNAVAILABLE", provider: "groq", message: "API error (503)", user_message: "The speech service is temporarily unavailable (Groq). Please try again in a few minutes." }),
      "API error (503)"],
    ["a cancelled card shows no cause", sub({ task_type: "x", status: "cancelled", error: { code: "INTERRUPTED", message: "m" } }), null],
  ])("%s", (_n, s, detail) => expect(subtaskErrorDetail(s, "Request timed out")).toBe(detail));

  it("cuts a long cause", () => {
    const detail = subtaskErrorDetail(failed({ code: "UNKNOWN_ERROR", message: "x".repeat(500) }), "")!;
    expect(Array.from(detail)).toHaveLength(300);
    expect(detail.endsWith("\u2026")).toBe(true);
  });

  it("a completed result with a warning marks its refinement failed, old rows stay plain", () => {
    const options = { type: "transcribe_with_refine", refinement_mode: "text", glossary_mode: "off", enable_speakers: false };
    const planned_phases = ["preparing", "extracting", "transcribing", "refining", "saving"];
    const warned = sub({ task_type: "transcribe_with_refine", status: "completed", options, planned_phases, output: { type: "transcription", srt_path: "/o/a.srt", warning: "Refinement failed (503); first-pass subtitles saved" } });
    expect(subtaskWarning(warned)).toBe("Refinement failed (503); first-pass subtitles saved");
    const phases = withWarningPhases(runtimeFromSubtask(warned), warned)!.phases;
    expect(phases.find((p) => p.id === "refining")?.status).toBe("failed");
    expect(phases.filter((p) => p.status === "completed").length).toBe(phases.length - 1);
    const plain = sub({ task_type: "transcribe_with_refine", status: "completed", options, planned_phases, output: { type: "transcription", srt_path: "/o/a.srt" } });
    expect(subtaskWarning(plain)).toBeNull();
    expect(withWarningPhases(runtimeFromSubtask(plain), plain)!.phases.every((p) => p.status === "completed")).toBe(true);
  });

  it("a warning's codes fail the phases that did not do their work", () => {
    const options = { type: "transcribe_with_refine", refinement_mode: "audio", glossary_mode: "on", enable_speakers: true };
    const phasesWith = (codes: unknown, status: string) => {
      const s = sub({ task_type: "transcribe_with_refine", status: "completed", options, output: { type: "transcription", srt_path: "/o/a.srt", warning: "w", warning_codes: codes } });
      return withWarningPhases(runtimeFromSubtask(s), s)!.phases.filter((p) => p.status === status).map((p) => p.id);
    };
    const failedPhases = (codes: unknown) => phasesWith(codes, "failed");
    expect(failedPhases([{ code: "PRE_ANALYSIS_FAILED", params: {} }])).toEqual(["analyzing"]);
    expect(failedPhases([{ code: "AUDIO_UPLOAD_PARTIAL", params: {} }, { code: "REFINEMENT_FAILED_PARTLY", params: {} }])).toEqual(["uploading", "refining"]);
    expect(failedPhases([{ code: "FIRST_PASS_WORDS_KEPT", params: { count: 3 } }])).toEqual([]);
    // No audio reached the service: the upload failed and the analysis never ran.
    const withoutAudio = [{ code: "PRE_ANALYSIS_WITHOUT_AUDIO", params: {} }];
    expect(failedPhases(withoutAudio)).toEqual(["uploading"]);
    expect(phasesWith(withoutAudio, "skipped")).toEqual(["analyzing"]);
    expect(phasesWith(withoutAudio, "completed")).not.toContain("analyzing");
    // Failed by one code and skipped by another is failed.
    expect(failedPhases([...withoutAudio, { code: "AUDIO_UPLOAD_PARTIAL", params: {} }])).toEqual(["uploading"]);
    // Without codes, or with one unknown here, the refinement is what fell short.
    expect(failedPhases(undefined)).toEqual(["refining"]);
    expect(failedPhases([{ code: "SOMETHING_NEWER", params: {} }])).toEqual(["refining"]);
  });

  it("a warning's codes are worded in the user's language; a code without a text keeps the English", async () => {
    const i18n = createI18n();
    await i18n.changeLanguage("ja-JP");
    const tr = i18n.t.bind(i18n) as TFunction;
    const exists = (key: string) => i18n.exists(key);
    const warnedWith = (codes: unknown) =>
      sub({ task_type: "transcribe_with_refine", status: "completed", output: { type: "transcription", srt_path: "/o/a.srt", warning: "English", warning_codes: codes } });
    expect(
      warningSentences(
        warnedWith([
          { code: "REFINEMENT_FAILED_PARTLY", params: { failed: 2, total: 5, reason: "unavailable" } },
          { code: "FIRST_PASS_WORDS_KEPT", params: { count: 7 } },
        ]),
        tr,
        exists,
      ),
    ).toEqual([
      "5 区間のうち 2 区間の調整に失敗しました（Gemini は一時的に利用できません）。それらには最初の文字起こしの字幕を保存しました。",
      "調整で抜け落ちたり変わりすぎたりした 7 語は、最初の文字起こしから残しました。",
    ]);
    // An unknown reason reads as a failed request, not as its code.
    expect(warningSentences(warnedWith([{ code: "REFINEMENT_FAILED", params: { reason: "new_reason" } }]), tr, exists)).toEqual([
      "調整に失敗しました（Gemini へのリクエストに失敗しました）。最初の文字起こしの字幕を保存しました。",
    ]);
    for (const codes of [undefined, [], [{ code: "SOMETHING_NEWER", params: {} }], "x"]) expect(warningSentences(warnedWith(codes), tr, exists)).toBeNull();
    // The analysis notes say what the run asked for and did not get: the glossary, the speakers, or both.
    const analysisNotes = (options: unknown) =>
      warningSentences(
        sub({
          task_type: "transcribe_with_refine",
          status: "completed",
          options,
          output: { type: "transcription", srt_path: "/o/a.srt", warning: "English", warning_codes: [{ code: "PRE_ANALYSIS_FAILED", params: {} }, { code: "PRE_ANALYSIS_WITHOUT_AUDIO", params: {} }] },
        }),
        tr,
        exists,
      );
    const asked = (glossary_mode: string, enable_speakers: boolean) => ({ type: "transcribe_with_refine", refinement_mode: "audio", glossary_mode, enable_speakers });
    const notes = (suffix: string) => ["PRE_ANALYSIS_FAILED", "PRE_ANALYSIS_WITHOUT_AUDIO"].map((code) => tr(`transcription:warnings.codes.${code}${suffix}`));
    for (const [options, expected] of [
      [asked("on", false), notes("_glossary")],
      [asked("off", true), notes("_speakers")],
      [asked("on", true), notes("")],
      [undefined, notes("")],
    ] as const) expect(analysisNotes(options), JSON.stringify(options)).toEqual(expected);
    expect(new Set([...notes("_glossary"), ...notes("_speakers"), ...notes("")]).size).toBe(6);
    // Lines a translation kept are named when the row names them, and counted when it does not.
    expect(
      warningSentences(warnedWith([{ code: "TRANSLATION_LINES_UNCHANGED", params: { count: 26, total: 51, lines: "“Jean Dupont”, “www.example.org”" } }]), tr, exists),
    ).toEqual([tr("transcription:warnings.codes.TRANSLATION_LINES_UNCHANGED_named", { count: 26, total: 51, lines: "“Jean Dupont”, “www.example.org”" })]);
    expect(warningSentences(warnedWith([{ code: "TRANSLATION_LINES_UNCHANGED", params: { count: 26, total: 51 } }]), tr, exists)).toEqual([
      tr("transcription:warnings.codes.TRANSLATION_LINES_UNCHANGED", { count: 26, total: 51 }),
    ]);
    expect(tr("transcription:warnings.codes.TRANSLATION_LINES_UNCHANGED_named", { count: 26, total: 51, lines: "“Jean Dupont”" })).toContain("“Jean Dupont”");
    // A failed refining again names its cause, and the service where the cause's text can.
    expect(
      warningSentences(warnedWith([{ code: "REFINE_AGAIN_FAILED", params: { error_code: "UNAUTHORIZED", provider: "gemini" } }]), tr, exists),
    ).toEqual([`もう一度の調整に失敗しました（${tr("transcription:errors.byService.UNAUTHORIZED", { service: "Gemini" })}）。以前の結果はそのまま残っています。`]);
    expect(warningSentences(warnedWith([{ code: "REFINE_AGAIN_FAILED", params: { error_code: "NEWER_CODE" } }]), tr, exists)).toEqual([
      `もう一度の調整に失敗しました（${tr("transcription:errors.codes.UNKNOWN_ERROR")}）。以前の結果はそのまま残っています。`,
    ]);
  });

  it("a cause from a known service names it, and a key or quota cause points at that key", () => {
    const failedWith = (code: string, provider?: string, status = "failed") =>
      sub({ task_type: "transcribe_with_refine", status, error: { code, message: "m", ...(provider ? { provider } : {}) } });
    const tv = ((key: string, v?: { service?: string }) => `<${key}|${v?.service ?? ""}>`) as unknown as TFunction;
    const cases: [SubTask, string | null, string | null][] = [
      [failedWith("UNAUTHORIZED", "groq"), "<errors.byService.UNAUTHORIZED|Groq>", "groq"],
      [failedWith("QUOTA_EXCEEDED", "openai"), "<errors.byService.QUOTA_EXCEEDED|OpenAI>", "openai"],
      // A Whisper outage maps to the Gemini code; its text names the service it came from.
      [failedWith("GEMINI_UNAVAILABLE", "openai"), "<errors.byService.GEMINI_UNAVAILABLE|OpenAI>", null],
      // A stored key that no longer decrypts is set up again at that service's key.
      [failedWith("API_KEY_UNREADABLE", "groq"), "<errors.byService.API_KEY_UNREADABLE|Groq>", "groq"],
      [failedWith("API_KEY_UNREADABLE"), null, null],
      [failedWith("UNAUTHORIZED"), null, null],
      [failedWith("BAD_REQUEST", "gemini"), null, null],
      // A skipped subtask keeps its cause, but a retry, not a key, is its way on.
      [failedWith("UNAUTHORIZED", "gemini", "skipped"), "<errors.byService.UNAUTHORIZED|Gemini>", null],
      [failedWith("UNAUTHORIZED", "gemini", "cancelled"), null, null],
    ];
    for (const [subtask, text, key] of cases) {
      expect(serviceErrorText(subtask, tv), JSON.stringify(subtask.error)).toBe(text);
      expect(keyToFix(subtask), JSON.stringify(subtask.error)).toBe(key);
    }
  });

  it("the services' documented refusals are named as their own causes, in every language", async () => {
    const i18n = createI18n();
    const failed = (code: string, provider: string) =>
      sub({ task_type: "transcribe", status: "failed", error: { code, message: "API error (403 Forbidden)", provider } });
    for (const [lang, region, retired] of [
      ["en-US", "OpenAI is not available in your current network region", "The model was retired; choose another"],
      ["fr-FR", "OpenAI n'est pas disponible dans la région de votre réseau actuel", "Le modèle a été retiré ; choisissez-en un autre"],
    ]) {
      await i18n.changeLanguage(lang);
      const tr = i18n.getFixedT(lang, "transcription") as unknown as TFunction;
      expect(serviceErrorText(failed("REGION_UNSUPPORTED", "openai"), tr)).toBe(region);
      const retiredModel = failed("MODEL_RETIRED", "groq");
      expect(serviceErrorText(retiredModel, tr)).toBeNull();
      expect(tr(subtaskErrorKey(retiredModel) ?? "")).toBe(retired);
    }
  });

  it("a count of one reads in the singular", async () => {
    const i18n = createI18n();
    await i18n.changeLanguage("en-US");
    const tr = i18n.getFixedT("en-US", "transcription") as unknown as TFunction;
    expect(tr("warnings.codes.REFINED_LINES_RETIMED", { count: 1 })).toBe("1 refined line was re-timed to its words.");
    expect(tr("warnings.codes.REFINED_LINES_RETIMED", { count: 2 })).toBe("2 refined lines were re-timed to their words.");
    expect(tr("warnings.codes.TRANSLATION_LINES_WITHHELD", { count: 1, finish: "SAFETY", lines: "“Hi”" })).toContain("1 line (SAFETY)");
  });

  it("offers Retry only where running again can help", () => {
    const ended = (status: string, error?: Record<string, unknown>) => sub({ task_type: "translate", status, ...(error ? { error } : {}) });
    const cases: [SubTask, boolean][] = [
      [ended("failed", { code: "UNAUTHORIZED", message: "m", provider: "groq" }), true],
      // The code decides: the same words under another code leave Retry offered.
      [ended("failed", { code: "SUBTITLE_NOT_UTF8", message: "Failed to read subtitle file: the file is not UTF-8 text; save it as UTF-8" }), false],
      [ended("failed", { code: "SUBTITLE_ASS_NOT_TRANSLATED", message: "ASS/SSA subtitle files are not translated; convert the file to SRT or WebVTT first" }), false],
      [ended("failed", { code: "UNKNOWN_ERROR", message: "the file is not UTF-8 text; save it as UTF-8" }), true],
      [ended("failed", { code: "UNKNOWN_ERROR", message: "ASS/SSA subtitle files are not translated; convert the file to SRT or WebVTT first" }), true],
      [ended("failed", { code: "MEDIA_AUDIO_STREAM_MISSING", message: "m" }), false],
      [ended("failed", { code: "FFMPEG_RUNTIME_DEPENDENCY_MISSING", message: "m" }), false],
      [ended("skipped"), true],
      [ended("cancelled"), true],
      [ended("completed"), false],
    ];
    for (const [subtask, retry] of cases) expect(canRetrySubtask(subtask), JSON.stringify([subtask.status, subtask.error])).toBe(retry);
  });

  it("a used-up quota offers no Retry before the reset its service sent, and says when that is", () => {
    const now = Date.UTC(2026, 11, 24, 14, 0, 0);
    const quota = (retry_at?: number) =>
      sub({ task_type: "transcribe", status: "failed", error: { code: "QUOTA_EXCEEDED", message: "m", provider: "groq", ...(retry_at === undefined ? {} : { retry_at }) } });
    const cases: [string, SubTask, boolean, boolean][] = [
      // Groq's day resets in 2 h 5 min.
      ["reset ahead", quota(now / 1000 + 7500), false, true],
      ["reset passed", quota(now / 1000 - 1), true, false],
      ["no reset sent", quota(), true, false],
    ];
    for (const [name, subtask, retry, told] of cases) {
      expect(canRetrySubtask(subtask, now), name).toBe(retry);
      expect(quotaResetText(subtask, t, now) !== null, name).toBe(told);
    }
    const tv = ((key: string, values?: Record<string, unknown>) => `${key} ${String(values?.time)}`) as unknown as TFunction;
    const shown = quotaResetText(quota(now / 1000 + 7500), tv, now)!;
    expect(shown.startsWith("transcription:errors.resetsAt ")).toBe(true);
    expect(shown).toContain(new Date(now + 7_500_000).toLocaleString(undefined, { hour: "2-digit", minute: "2-digit" }));
  });

  it("a card offers Retry only where every step it runs again can run now, and says when a held one opens", () => {
    const now = Date.UTC(2026, 11, 24, 14, 0, 0);
    const reset = now / 1000 + 7500;
    const root = (error: Record<string, unknown>) => sub({ id: "t", task_type: "transcribe", status: "failed", error: { message: "m", ...error } });
    const below = [
      sub({ id: "tx", task_type: "transcript", status: "skipped", depends_on: "t" }),
      sub({ id: "tr", task_type: "translate", status: "skipped", depends_on: "tx" }),
    ];
    const cases: [string, SubTask, string[] | null, number | null][] = [
      // Groq's used-up day: nothing below it may send a request before the reset, and then all may.
      ["quota ahead", root({ code: "QUOTA_EXCEEDED", provider: "groq", retry_at: reset }), null, reset],
      ["quota reset", root({ code: "QUOTA_EXCEEDED", provider: "groq", retry_at: now / 1000 - 1 }), ["t", "tx", "tr"], null],
      // A pipe as input stays a pipe: no retry ever, and no time to wait for.
      ["not a file", root({ code: "INPUT_NOT_REGULAR_FILE" }), null, null],
      ["timeout", root({ code: "TIMEOUT" }), ["t", "tx", "tr"], null],
    ];
    for (const [name, failed, chain, opens] of cases) {
      const all = [failed, ...below];
      const card = all[2];
      expect(offeredRetry(card, all, now)?.map((s) => s.id) ?? null, name).toEqual(chain);
      expect(offeredRetry(failed, all, now)?.map((s) => s.id) ?? null, name).toEqual(chain && ["t"]);
      for (const s of all) {
        const held = retryHeldUntil(s, all, now);
        expect(held === null ? null : [held.subtask.id, held.at.getTime() / 1000], `${name} ${s.id}`).toEqual(opens === null ? null : ["t", opens]);
      }
      // At the reset every card offers its retry again.
      if (opens !== null) expect(offeredRetry(card, all, opens * 1000 + 1)?.map((s) => s.id), name).toEqual(["t", "tx", "tr"]);
    }
  });

  it("the reset time is written as the interface language writes a time", () => {
    const now = Date.UTC(2026, 11, 24, 14, 0, 0);
    const failed = sub({ task_type: "transcribe", status: "failed", error: { code: "QUOTA_EXCEEDED", message: "m", provider: "groq", retry_at: now / 1000 + 7500 } });
    const tv = ((_key: string, values?: Record<string, unknown>) => String(values?.time)) as unknown as TFunction;
    const at = new Date(now + 7_500_000);
    expect(quotaResetText(failed, tv, now, "ja-JP")).toBe(`${String(at.getHours()).padStart(2, "0")}:${String(at.getMinutes()).padStart(2, "0")}`);
    expect(quotaResetText(failed, tv, now, "en-US")).toMatch(/^\d{2}:\d{2} (AM|PM)$/);
  });

  it("a failed service's cross sits on its own phase; the other service's phases are not failed", () => {
    const options = { type: "transcribe_with_refine", refinement_mode: "audio", glossary_mode: "on", enable_speakers: true };
    const at = (phase: string, provider: string) =>
      sub({ task_type: "transcribe_with_refine", status: "failed", phase, options, error: { code: "UNAUTHORIZED", message: "m", provider } });
    const statuses = (s: SubTask) => Object.fromEntries(withServicePhases(runtimeFromSubtask(s), s)!.phases.map((p) => [p.id, p.status]));
    // Groq refused the key while the upload ran beside the transcription.
    expect(statuses(at("uploading", "groq"))).toMatchObject({ transcribing: "failed", uploading: "pending", analyzing: "pending" });
    // Gemini refused it while the transcription was still running: the upload failed, not the speech.
    expect(statuses(at("transcribing", "gemini"))).toMatchObject({ transcribing: "pending", uploading: "failed" });
    expect(statuses(at("refining", "gemini"))).toMatchObject({ transcribing: "completed", refining: "failed" });
    expect(statuses(at("refining", "groq"))).toMatchObject({ transcribing: "failed", refining: "pending" });
  });

  it("the running phase's message", () => {
    const runtime = { subtaskId: "a", currentPhase: "transcribing", streamingMode: "preview" as const, streamChunks: [], phases: [
      { id: "preparing", label: "phases.preparing", status: "completed" as const, message: "old" },
      { id: "transcribing", label: "phases.transcribing", status: "processing" as const, message: "Waiting for the rate limit; resumes at 14:03" },
    ] };
    expect(runningMessage(runtime)).toBe("Waiting for the rate limit; resumes at 14:03");
    expect(runningMessage({ ...runtime, phases: [runtime.phases[0]] })).toBeNull();
    expect(runningMessage(null)).toBeNull();
  });

  it("a speech request's silence is worded from its code in the user's language beside the phase, the English kept for unknown codes", async () => {
    const counted = { code: "TRANSCRIBING_PARTS", params: { done: 3, total: 8 } };
    const silent = (code: string, messageNotice: typeof counted | null = counted) => ({ subtaskId: "a", currentPhase: "transcribing", streamingMode: "preview" as const, streamChunks: [], phases: [
      { id: "transcribing", label: "phases.transcribing", status: "processing" as const, message: "Transcribing (3/8) - no answer from Groq for 2 min; trying again (2/4)",
        currentStep: 3, totalSteps: 8, notice: { code, params: { provider: "Groq", minutes: 2, attempt: 2, attempts: 4 } }, messageNotice },
    ] });
    const i18n = createI18n();
    const words = async (language: string, runtime = silent("SPEECH_NO_ANSWER")) => {
      await i18n.changeLanguage(language);
      return runningMessage(runtime, i18n.t.bind(i18n) as TFunction, (key) => i18n.exists(key));
    };
    expect(await words("en-US")).toBe("Transcribing (3/8) · No answer from Groq for 2 min; trying again (2/4)");
    expect(await words("fr-FR")).toBe(`${i18n.t("transcription:progress.codes.TRANSCRIBING_PARTS", { done: 3, total: 8 })} · Aucune réponse de Groq depuis 2 min ; nouvel essai (2/4)`);
    expect(await words("ja-JP")).toBe(`${i18n.t("transcription:progress.codes.TRANSCRIBING_PARTS", { done: 3, total: 8 })} · Groq から 2 分応答がありません。再試行しています（2/4）`);
    // A phase message without a code: the phase's label and count stand beside the wait.
    expect(await words("en-US", silent("SPEECH_NO_ANSWER", null))).toBe(`${i18n.t("transcription:phases.transcribing")} 3/8 · No answer from Groq for 2 min; trying again (2/4)`);
    expect(await words("en-US", silent("NEWER_CODE"))).toBe("Transcribing (3/8)");
    expect(await words("en-US", silent("NEWER_CODE", null))).toBe("Transcribing (3/8) - no answer from Groq for 2 min; trying again (2/4)");
  });

  it("a progress message is worded from its code with its numbers, a wait before it, the English for unknown codes", async () => {
    const at = (messageNotice: { code: string; params: Record<string, unknown> }, notice: { code: string; params: Record<string, unknown> } | null = null) => ({
      subtaskId: "a", currentPhase: "refining", streamingMode: "preview" as const, streamChunks: [], phases: [
        { id: "refining", label: "phases.refining", status: "processing" as const, message: "Refining subtitles (2/5)", messageNotice, notice },
      ] });
    const i18n = createI18n();
    const words = async (language: string, runtime: ReturnType<typeof at>) => {
      await i18n.changeLanguage(language);
      return runningMessage(runtime, i18n.t.bind(i18n) as TFunction, (key) => i18n.exists(key));
    };
    const refining = { code: "REFINING_PARTS", params: { done: 2, total: 5 } };
    expect(await words("en-US", at(refining))).toBe("Refining subtitles (2/5)");
    expect(await words("ja-JP", at(refining))).toBe("字幕を調整しています (2/5)");
    expect(await words("fr-FR", at({ code: "PREPARING_AUDIO_PERCENT", params: { percent: 40 } }))).toBe("Préparation de l'audio (40 %)");
    const wait = { code: "SPEECH_RATE_LIMIT_WAIT", params: { provider: "Groq", time: "14:05:12" } };
    expect(await words("en-US", at(refining, wait))).toBe("Refining subtitles (2/5) · Groq asked to wait; resuming at 14:05:12");
    expect(await words("ko-KR", at(refining, wait))).toBe(
      `${i18n.t("transcription:progress.codes.REFINING_PARTS", { done: 2, total: 5 })} · ${i18n.t("transcription:waits.codes.SPEECH_RATE_LIMIT_WAIT", wait.params)}`,
    );
    expect(await words("en-US", at({ code: "NEWER_CODE", params: {} }))).toBe("Refining subtitles (2/5)");
    // A degraded result's save step reads as its warning, from the warning's codes; the plain
    // step's text where they cannot be worded.
    const saving = (warnings: unknown) => at({ code: "SAVING_WITH_WARNINGS", params: { warnings } });
    const failed = { code: "REFINEMENT_FAILED", params: { reason: "unavailable" } };
    const card = async (language: string) => {
      await i18n.changeLanguage(language);
      return warningSentences(
        sub({ task_type: "transcribe_with_refine", status: "completed", output: { type: "transcription", srt_path: "/o/a.srt", warning: "w", warning_codes: [failed] } }),
        i18n.t.bind(i18n) as TFunction,
        (key) => i18n.exists(key),
      )!.join(" ");
    };
    for (const language of ["en-US", "ja-JP", "fr-FR"]) {
      const expected = await card(language);
      expect(expected).not.toBe("");
      expect(await words(language, saving([failed]))).toBe(expected);
    }
    expect(await words("en-US", saving([{ code: "NEWER_CODE", params: {} }]))).toBe("Saving subtitle files (with warnings)…");
    expect(await words("en-US", saving(undefined))).toBe("Saving subtitle files (with warnings)…");
  });

  it("a wait Gemini asked for is worded with its model and the time the requests resume", async () => {
    const waiting = { subtaskId: "a", currentPhase: "translating", streamingMode: "preview" as const, streamChunks: [], phases: [
      { id: "translating", label: "phases.translating", status: "processing" as const, message: "Translating subtitles (2/12) - Gemini asked to wait; resuming at 14:05:12",
        notice: { code: "GEMINI_RATE_LIMIT_WAIT", params: { model: "gemini-2.5-flash-lite", time: "14:05:12" } },
        messageNotice: { code: "TRANSLATING_PARTS", params: { done: 2, total: 12 } } },
    ] };
    const i18n = createI18n();
    const words = async (language: string) => {
      await i18n.changeLanguage(language);
      return runningMessage(waiting, i18n.t.bind(i18n) as TFunction, (key) => i18n.exists(key));
    };
    expect(await words("en-US")).toBe("Translating subtitles (2/12) · Gemini asked to wait (gemini-2.5-flash-lite); resuming at 14:05:12");
    expect(await words("zh-CN")).toBe(`${i18n.t("transcription:progress.codes.TRANSLATING_PARTS", { done: 2, total: 12 })} · Gemini 要求等待（gemini-2.5-flash-lite）；将于 14:05:12 继续`);
  });

  it("a skipped subtask names the dependency it waits for, and Retry runs the chain", () => {
    const root = sub({ id: "t", task_type: "transcribe_with_refine", status: "failed" });
    const translate = sub({ id: "tr", task_type: "translate", status: "skipped", depends_on: "t" });
    const burn = sub({ id: "b", task_type: "burn_in", status: "skipped", depends_on: "tr" });
    const all = [root, translate, burn];
    expect(skipBlocker(burn, all)).toEqual({ subtask: translate, status: "skipped" });
    expect(skipBlocker(translate, all)).toEqual({ subtask: root, status: "failed" });
    expect(retryChain(burn, all)?.map((s) => s.id)).toEqual(["t", "tr", "b"]);
    expect(retryChain(root, all)?.map((s) => s.id)).toEqual(["t"]);
    // A dependency that is back to pending is waited for: nothing more to retry.
    const waiting = [{ ...root, status: "pending" }, translate, burn];
    expect(skipBlocker(translate, waiting)).toBeNull();
    expect(retryChain(burn, waiting)?.map((s) => s.id)).toEqual(["tr", "b"]);
    // A dependency that is gone: no reason to name, and no retry that could run.
    expect(skipBlocker(burn, [burn])).toEqual({ subtask: null, status: "missing" });
    expect(retryChain(burn, [burn])).toBeNull();
  });

  it.each([
    ["demo clip.srt", 48, "demo clip.srt"],
    ["a very long recording name from the conference day two (1).origin.srt", 30, "a very long re\u2026 (1).origin.srt"],
  ])("middle truncation of %s", (name, max, shown) => {
    const out = middleTruncate(name, max);
    expect(out).toBe(shown);
    expect(Array.from(out).length).toBeLessThanOrEqual(max);
  });
});

describe("refining again, translating the rest and the cooldown", () => {
  const codes = (...names: string[]) => names.map((code) => ({ code, params: {} }));
  const twr = (status: string, warning_codes: { code: string; params: object }[] = [], kept = true) =>
    sub({
      id: "twr",
      task_type: "transcribe_with_refine",
      status,
      output: { type: "transcription", srt_path: "/o/a.srt", ...(kept ? { first_pass_kept: true } : {}), ...(warning_codes.length ? { warning: "w", warning_codes } : {}) },
    });

  it.each([
    ["a fallback", twr("completed", codes("REFINEMENT_FAILED")), true],
    ["a partial fallback", twr("completed", codes("PRE_ANALYSIS_FAILED", "REFINEMENT_FAILED_PARTLY")), true],
    ["words kept from the first pass only", twr("completed", codes("FIRST_PASS_WORDS_KEPT")), false],
    ["a clean result", twr("completed"), false],
    ["a fallback being refined again", twr("pending", codes("REFINEMENT_FAILED")), false],
    // Written before the answers were kept: the back end would refuse it.
    ["a fallback whose answers were not kept", twr("completed", codes("REFINEMENT_FAILED"), false), false],
    ["a refining again that failed", twr("completed", codes("REFINEMENT_FAILED", "REFINE_AGAIN_FAILED")), true],
    ["a translation", sub({ task_type: "translate", status: "completed", output: { type: "translation", warning: "w", warning_codes: codes("REFINEMENT_FAILED") } }), false],
  ])("Refine again on %s: %s", (_n, s, offered) => expect(canRefineAgain(s)).toBe(offered));

  const translation = (status: string, warning_codes: { code: string; params: object }[]) =>
    sub({ task_type: "translate", status, output: { type: "translation", translated_srt_path: "/o/a.en.srt", warning: "w", warning_codes } });
  it.each([
    ["lines left untranslated", translation("completed", codes("TRANSLATION_UNFINISHED")), true],
    ["lines rightly kept", translation("completed", codes("TRANSLATION_LINES_UNCHANGED")), false],
    ["the rest being translated", translation("pending", codes("TRANSLATION_UNFINISHED")), false],
    ["a transcription", twr("completed", codes("TRANSLATION_UNFINISHED")), false],
  ])("Translate the rest on %s: %s", (_n, s, offered) => expect(canTranslateRest(s)).toBe(offered));

  it("a refining again that failed on a key points at that service's key", () => {
    const told = (params: object) => twr("completed", [{ code: "REFINEMENT_FAILED", params: {} }, { code: "REFINE_AGAIN_FAILED", params }]);
    expect(warningKeyToFix(told({ error_code: "UNAUTHORIZED", provider: "gemini" }))).toBe("gemini");
    expect(warningKeyToFix(told({ error_code: "QUOTA_EXCEEDED", provider: "groq" }))).toBe("groq");
    expect(warningKeyToFix(told({ error_code: "NETWORK_ERROR", provider: "gemini" }))).toBeNull();
    expect(warningKeyToFix(told({ error_code: "UNAUTHORIZED" }))).toBeNull();
    expect(warningKeyToFix(twr("completed", codes("REFINEMENT_FAILED")))).toBeNull();
  });

  it("runs the steps made from the first pass again, dependencies first, once the transcription is refined", () => {
    const made = (id: string, task_type: string, depends_on: string) =>
      sub({ id, task_type, status: "completed", depends_on, output: { type: "x", warning: "w", warning_codes: codes("MADE_FROM_FIRST_PASS") } });
    const burn = made("burn", "burn_in", "tr");
    const tr = made("tr", "translate", "twr");
    const doc = sub({ id: "doc", task_type: "transcript", status: "completed", depends_on: "twr", output: { type: "transcript" } });
    expect(rerunOnRefinedChain(burn, [burn, twr("completed", codes("REFINEMENT_FAILED")), tr, doc])).toBeNull();
    expect(rerunOnRefinedChain(burn, [burn, twr("processing"), tr, doc])).toBeNull();
    const refined = [burn, twr("completed"), tr, doc];
    expect(rerunOnRefinedChain(burn, refined)?.map((s) => s.id)).toEqual(["tr", "burn"]);
    expect(rerunOnRefinedChain(tr, refined)?.map((s) => s.id)).toEqual(["tr", "burn"]);
    expect(rerunOnRefinedChain(doc, refined)).toBeNull();
  });

  it("a pending step whose record needs the Gemini key waits for the cooldown only when nothing else holds it", () => {
    const done = sub({ id: "root", task_type: "transcribe", status: "completed" });
    const busy = sub({ id: "busy", task_type: "transcribe", status: "processing" });
    const gemini = ["gemini"];
    const cases: [SubTask, boolean][] = [
      [sub({ task_type: "translate", status: "pending", depends_on: "root", required_keys: gemini }), true],
      [sub({ task_type: "transcript", status: "pending", required_keys: gemini }), true],
      [sub({ task_type: "translate", status: "pending", depends_on: "busy", required_keys: gemini }), false],
      [sub({ task_type: "translate", status: "failed", depends_on: "root", required_keys: gemini }), false],
      // A transcription waits when it refines (or finds a glossary or speakers), not when it only transcribes.
      [sub({ task_type: "transcribe_with_refine", status: "pending", required_keys: ["groq", "gemini"] }), true],
      [sub({ task_type: "transcribe_with_refine", status: "pending", required_keys: ["groq"] }), false],
      [sub({ task_type: "burn_in", status: "pending", depends_on: "root", required_keys: [] }), false],
    ];
    for (const [s, waits] of cases) expect(waitsForGeminiCooldown(s, [done, busy, s]), `${s.task_type} ${s.status} ${s.depends_on ?? ""}`).toBe(waits);
  });
});
