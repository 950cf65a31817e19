// What the task views derive from a group: names, the primary output, output entries, times,
// durations, sizes, phase labels, the live status and the phases rebuilt from a stored subtask.

import type { TFunction } from "i18next";
import type { SubTask, TaskGroupWithSubtasks } from "../../bridge/commands";
import type { PhaseEntry, SubtaskRuntime } from "../../stores/aiSubtitles";
import { buildPhaseList, isKnownPhase, phaseLabelKey, plannedPhases } from "../../stores/aiSubtitles/tables";

type Output = Record<string, unknown> & { type?: unknown };

const text = (v: unknown): string => (typeof v === "string" ? v : "");
const outputOf = (s: SubTask): Output | null => (s.output !== null && typeof s.output === "object" ? (s.output as Output) : null);
const optionsOf = (s: SubTask): Record<string, unknown> =>
  s.options !== null && typeof s.options === "object" ? (s.options as Record<string, unknown>) : {};

export function baseName(path: string | null | undefined): string {
  if (!path) return "";
  return path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
}

export function groupDisplayName(item: TaskGroupWithSubtasks): string {
  const source = baseName(text(item.group.source_file));
  const burn = item.subtasks.find((s) => s.task_type === "burn_in");
  if (item.group.source_type !== "subtitle_burn" || !burn) return source;
  const output = outputOf(burn);
  if (output?.type === "subtitle_burn" && text(output.output_video_path) !== "") return baseName(text(output.output_video_path));
  const dot = source.lastIndexOf(".");
  const stem = dot > 0 ? source.slice(0, dot) : source;
  if (stem === "") return source;
  const container = text(optionsOf(burn).container) || "mp4";
  return `${stem}.burned.${container}`;
}

export function primaryTaskType(item: TaskGroupWithSubtasks): string {
  if (item.group.source_type === "subtitle_burn") return "burn_in";
  if (item.group.source_type === "subtitle") return "translate";
  for (const type of ["transcribe_with_refine", "transcribe", "transcript"]) {
    if (item.subtasks.some((s) => s.task_type === type)) return type;
  }
  return item.subtasks[0]?.task_type ?? "";
}

const PRIMARY_FIELD: Record<string, string> = {
  transcription: "srt_path",
  refinement: "refined_srt_path",
  translation: "translated_srt_path",
  transcript: "markdown_path",
  subtitle_burn: "output_video_path",
};

export function primaryOutputPath(item: TaskGroupWithSubtasks): string | null {
  for (const s of item.subtasks) {
    const video = text(outputOf(s)?.output_video_path);
    if (video !== "") return video;
  }
  const first = item.subtasks.map(outputOf).find((o) => o !== null);
  if (!first) return null;
  const field = PRIMARY_FIELD[text(first.type)];
  const path = field ? text(first[field]) : "";
  return path !== "" ? path : null;
}

const OUTPUT_FIELDS: Record<string, string[]> = {
  transcription: ["srt_path", "vtt_path", "txt_path"],
  refinement: ["refined_srt_path"],
  translation: ["translated_srt_path", "vtt_path"],
  transcript: ["markdown_path", "docx_path", "txt_path"],
  subtitle_burn: ["output_video_path"],
};

export function subtaskOutputs(subtask: SubTask): string[] {
  const output = outputOf(subtask);
  if (!output) return [];
  return (OUTPUT_FIELDS[text(output.type)] ?? []).map((f) => text(output[f])).filter((p) => p !== "");
}

/** A file name cut in the middle so both its start and its "(1).srt" ending stay visible. */
export function middleTruncate(name: string, max = 48): string {
  const chars = Array.from(name);
  if (chars.length <= max) return name;
  const tail = Math.ceil((max - 1) / 2);
  const head = max - 1 - tail;
  return `${chars.slice(0, head).join("")}\u2026${chars.slice(chars.length - tail).join("")}`;
}

export function compoundExtension(path: string): string {
  const pieces = baseName(path).split(".");
  return pieces.length > 2 ? `.${pieces.slice(-2).join(".")}` : `.${pieces[pieces.length - 1]}`;
}

const pad = (n: number) => String(n).padStart(2, "0");

export function formatTaskTime(seconds: number): string {
  const d = new Date(seconds * 1000);
  return `${d.getFullYear()}/${pad(d.getMonth() + 1)}/${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function groupTime(item: TaskGroupWithSubtasks): number {
  const updated = item.group.updated_at;
  return typeof updated === "number" && updated !== 0 ? updated : Number(item.group.created_at ?? 0);
}

export function formatDuration(seconds: unknown): string {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds < 0) return "-";
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = Math.floor(seconds % 60);
  return h > 0 ? `${h}:${pad(m)}:${pad(s)}` : `${m}:${pad(s)}`;
}

export function formatFileSize(bytes: unknown): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes < 0) return "-";
  const units = ["B", "KB", "MB", "GB"];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value.toFixed(1)} ${units[unit]}`;
}

export function formatPhaseLabel(phase: PhaseEntry, t: TFunction): string {
  const label = t(phase.label, { ns: "transcription" });
  if (phase.status !== "processing") return label;
  const { currentStep, totalSteps, progress } = phase;
  if (typeof currentStep === "number" && typeof totalSteps === "number" && totalSteps > 1) return `${label} ${currentStep}/${totalSteps}`;
  if (typeof progress === "number" && Number.isFinite(progress)) return `${label} ${Math.round(Math.min(1, Math.max(0, progress)) * 100)}%`;
  return label;
}

const isNumber = (v: unknown) => typeof v === "number" && Number.isFinite(v);

/** Whether a phase's own message carries a figure of its own (a percentage, a count of parts). */
export function messageHasFigure(phase: PhaseEntry): boolean {
  const params = phase.messageNotice?.params;
  if (params) return isNumber(params.percent) || (isNumber(params.done) && isNumber(params.total));
  return typeof phase.message === "string" && /\d\s*%|\d+\s*\/\s*\d+/.test(phase.message);
}

/**
 * A phase's label in a card's phase list: its figure left out where the card's progress message
 * (the last phase under way) gives one of its own, so a card never shows two that disagree.
 */
export function phaseListLabel(phase: PhaseEntry, phases: readonly PhaseEntry[], t: TFunction): string {
  const running = phases.filter((p) => p.status === "processing");
  const told = running[running.length - 1] === phase && messageHasFigure(phase);
  return formatPhaseLabel(told ? { ...phase, progress: null, currentStep: null, totalSteps: null } : phase, t);
}

const knownPhaseEntry = (id: string, status: PhaseEntry["status"]): PhaseEntry => ({ id, label: phaseLabelKey(id) ?? id, status });

/** The phase a processing group's row shows, or null for the plain "Processing". */
export function liveStatusPhase(item: TaskGroupWithSubtasks, runtimes: Record<string, SubtaskRuntime | undefined>): PhaseEntry | null {
  const subtask = item.subtasks.find((s) => s.status === "processing") ?? item.subtasks[0];
  if (!subtask) return null;
  const running = runtimes[subtask.id]?.phases.filter((p) => p.status === "processing") ?? [];
  if (running.length > 0) return running[running.length - 1];
  return isKnownPhase(subtask.phase) ? knownPhaseEntry(subtask.phase, "processing") : null;
}


/** The phases of a subtask without a live runtime, rebuilt from its stored status and phase. */
export function runtimeFromSubtask(subtask: SubTask): SubtaskRuntime | null {
  const ids = plannedPhases(subtask.planned_phases) ?? buildPhaseList(subtask.task_type);
  const base = { subtaskId: subtask.id, streamingMode: "preview" as const, streamChunks: [] };
  if (subtask.status === "completed") {
    return { ...base, phases: ids.map((id) => knownPhaseEntry(id, "completed")), currentPhase: ids[ids.length - 1] };
  }
  const at = typeof subtask.phase === "string" ? ids.indexOf(subtask.phase) : -1;
  if (at < 0) return null;
  // Waiting to run again (a retry, a cooldown): what the run before did is not this attempt's.
  if (subtask.status === "pending") return { ...base, phases: ids.map((id) => knownPhaseEntry(id, "pending")), currentPhase: ids[at] };
  const own: PhaseEntry["status"] =
    subtask.status === "processing"
      ? "processing"
      : subtask.status === "failed"
        ? "failed"
        : subtask.status === "skipped" || subtask.status === "cancelled"
          ? "skipped"
          : "pending";
  const sideBySide = subtask.status === "processing" && subtask.task_type === "transcribe_with_refine" && ids[at] === "uploading";
  const phases = ids.map((id, i) =>
    knownPhaseEntry(id, i === at ? own : sideBySide && id === "transcribing" ? "processing" : i < at ? "completed" : "pending"),
  );
  return { ...base, phases, currentPhase: ids[at] };
}

/** The stored error codes the page words (each has a text under errors.codes); any other reads as UNKNOWN_ERROR. */
export const ERROR_CODES: ReadonlySet<string> = new Set([
  "SPEECH_SERVICE_UNAVAILABLE", "AUTH_ERROR", "UNAUTHORIZED", "FORBIDDEN", "QUOTA_EXCEEDED", "BAD_REQUEST", "NOT_FOUND", "PAYLOAD_TOO_LARGE",
  "UNPROCESSABLE", "NETWORK_ERROR", "TIMEOUT", "RETRYABLE", "CONDITIONAL", "GEMINI_UNAVAILABLE", "GEMINI_REGION_UNSUPPORTED", "UNKNOWN_ERROR",
  "API_KEY_NOT_CONFIGURED", "API_KEY_UNREADABLE", "FFMPEG_RUNTIME_DEPENDENCY_MISSING", "MEDIA_AUDIO_STREAM_MISSING",
  "FFMPEG_AUDIO_ENCODER_UNAVAILABLE", "SUBTITLE_BURN_FAILED", "SUBTITLE_BURN_UNSUPPORTED_FFMPEG",
  "SUBTITLE_BURN_FONT_UNAVAILABLE", "SUBTITLE_NOT_UTF8", "SUBTITLE_ASS_NOT_TRANSLATED", "INPUT_NOT_REGULAR_FILE",
  "SUBTITLE_TOO_LARGE", "OUTPUT_FOLDER_NOT_WRITABLE", "OUTPUT_FOLDER_FULL", "OUTPUT_FOLDER_UNAVAILABLE",
  "TEMP_FOLDER_FULL", "GEMINI_ANSWER_WITHHELD", "GEMINI_PROMPT_BLOCKED", "TRANSLATION_REFUSED",
  "MODEL_RETIRED", "REGION_UNSUPPORTED",
]);

type StoredError = { code?: unknown; message?: unknown; user_message?: unknown; provider?: unknown; is_recoverable?: unknown; retry_at?: unknown };
const errorOf = (s: SubTask): StoredError | null => (s.error !== null && typeof s.error === "object" ? (s.error as StoredError) : null);

/** Cancelled because Tarnwick closed while it ran, not by the user. */
export const isInterrupted = (subtask: SubTask) => subtask.status === "cancelled" && errorOf(subtask)?.code === "INTERRUPTED";

/** The translation key of a subtask's error text, or null when none is shown. */
export function subtaskErrorKey(subtask: SubTask): string | null {
  if (isInterrupted(subtask)) return "taskDetail.interrupted";
  if (subtask.status === "cancelled" || subtask.error === null || subtask.error === undefined) return null;
  const code = (subtask.error as { code?: unknown }).code;
  return `errors.codes.${typeof code === "string" && ERROR_CODES.has(code) ? code : "UNKNOWN_ERROR"}`;
}

export type Service = "gemini" | "openai" | "groq";
export const SERVICE_NAMES: Record<Service, string> = { gemini: "Gemini", openai: "OpenAI", groq: "Groq" };

/** The service a failure came from, when the back end knew it. */
export function errorService(subtask: SubTask): Service | null {
  const provider = errorOf(subtask)?.provider;
  return provider === "gemini" || provider === "openai" || provider === "groq" ? provider : null;
}

// Codes whose text names the service; the key ones also point at its key in Settings.
const KEY_CODES = new Set(["UNAUTHORIZED", "AUTH_ERROR", "FORBIDDEN", "QUOTA_EXCEEDED", "API_KEY_NOT_CONFIGURED", "API_KEY_UNREADABLE"]);
const SERVICE_CODES = new Set([...KEY_CODES, "GEMINI_UNAVAILABLE", "SPEECH_SERVICE_UNAVAILABLE", "TIMEOUT", "NETWORK_ERROR", "REGION_UNSUPPORTED"]);

/** The cause's text when it names its service ({{service}} filled), else null for the code's own text. */
export function serviceErrorText(subtask: SubTask, t: TFunction): string | null {
  const service = errorService(subtask);
  const code = errorOf(subtask)?.code;
  if (service === null || typeof code !== "string" || !SERVICE_CODES.has(code) || subtaskErrorKey(subtask) === null) return null;
  return t(`errors.byService.${code}`, { service: SERVICE_NAMES[service] });
}

/** An error code's text, naming its service where the code's text can. */
function causeWords(code: string, provider: unknown, t: TFunction): string {
  const service = provider === "gemini" || provider === "openai" || provider === "groq" ? provider : null;
  if (service !== null && SERVICE_CODES.has(code)) return t(`transcription:errors.byService.${code}`, { service: SERVICE_NAMES[service] });
  return t(`transcription:errors.codes.${ERROR_CODES.has(code) ? code : "UNKNOWN_ERROR"}`);
}

/** When a failed step's used-up quota resets, as its service said (the stored retry_at, Unix seconds), or null. */
export function quotaResetAt(subtask: SubTask): Date | null {
  const at = errorOf(subtask)?.retry_at;
  return subtask.status === "failed" && typeof at === "number" && Number.isFinite(at) ? new Date(at * 1000) : null;
}

/**
 * "Resets at 16:05; retry after that." while the reset is still ahead, else null; the time as
 * the interface language writes it (a 24-hour clock in Japanese).
 */
export function quotaResetText(subtask: SubTask, t: TFunction, now: number = Date.now(), locale?: string): string | null {
  const at = quotaResetAt(subtask);
  if (at === null || at.getTime() <= now) return null;
  const sameDay = at.getTime() - now < 12 * 3600 * 1000;
  const time = at.toLocaleString(locale, sameDay ? { hour: "2-digit", minute: "2-digit" } : { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });
  return t("transcription:errors.resetsAt", { time });
}

/** The service whose key a failure points at (a refused key, an empty quota), or null. */
export function keyToFix(subtask: SubTask): Service | null {
  const code = errorOf(subtask)?.code;
  return subtask.status === "failed" && typeof code === "string" && KEY_CODES.has(code) ? errorService(subtask) : null;
}

/** The service whose key a failed "Refine again" told on the kept result points at, or null. */
export function warningKeyToFix(subtask: SubTask): Service | null {
  const told = subtaskWarningCodes(subtask).find((n) => n.code === "REFINE_AGAIN_FAILED");
  const { error_code: code, provider } = told?.params ?? {};
  return typeof code === "string" && KEY_CODES.has(code) && (provider === "gemini" || provider === "openai" || provider === "groq") ? provider : null;
}

// The phases each service works in: a failure of one leaves the other's phases as they were.
const SERVICE_PHASES: Record<"speech" | "gemini", ReadonlySet<string>> = {
  speech: new Set(["transcribing"]),
  gemini: new Set(["uploading", "analyzing", "refining", "translating", "generating"]),
};

/** A failed subtask's ✗ sits on a phase of the service that failed, never on the other's. */
export function withServicePhases(runtime: SubtaskRuntime | null, subtask: SubTask): SubtaskRuntime | null {
  const service = subtask.status === "failed" ? errorService(subtask) : null;
  if (!runtime || service === null) return runtime;
  const own = SERVICE_PHASES[service === "gemini" ? "gemini" : "speech"];
  const other = SERVICE_PHASES[service === "gemini" ? "speech" : "gemini"];
  const misplaced = runtime.phases.some((p) => p.status === "failed" && other.has(p.id));
  if (!misplaced) return runtime;
  const ownPhases = runtime.phases.filter((p) => own.has(p.id));
  const failing = ownPhases.find((p) => p.status === "failed") ?? ownPhases.find((p) => p.status !== "completed") ?? ownPhases[ownPhases.length - 1];
  return {
    ...runtime,
    phases: runtime.phases.map((p) =>
      p === failing ? { ...p, status: "failed" as const } : p.status === "failed" && other.has(p.id) ? { ...p, status: "pending" as const } : p,
    ),
  };
}

// User texts that only restate their code: the stored message says more.
const GENERIC_USER_TEXTS = new Set([
  "Invalid request parameters",
  "Requested resource not found",
  "Request cannot be processed",
  "Temporary issue detected",
  "Server temporarily unavailable",
  "Network connection is unstable",
  "Request timed out",
  "Rate limit reached",
  "Gemini is temporarily unavailable",
  // What a Groq 422 is stored as once its one more try failed too: its retry is over.
  "Processing anomaly detected",
]);
// Outage texts that only add the service's name, which the card's own text names already.
const NAMED_OUTAGE_CODES = new Set(["SPEECH_SERVICE_UNAVAILABLE", "GEMINI_UNAVAILABLE"]);
// Codes whose stored message, the back end's own English, is the detail under them.
const ALWAYS_MESSAGE = new Set([
  "UNKNOWN_ERROR", "SUBTITLE_BURN_FAILED", "SUBTITLE_NOT_UTF8", "SUBTITLE_ASS_NOT_TRANSLATED", "INPUT_NOT_REGULAR_FILE", "SUBTITLE_TOO_LARGE",
]);
// Two sentences are the same one whatever their case and closing stop.
const sentenceKey = (s: string) => s.trim().replace(/[.!?。]+$/u, "").toLowerCase();
const MAX_DETAIL = 300;

/** The cause under a failed card's code text: the stored user text, or the message's first line where that text is generic. */
export function subtaskErrorDetail(subtask: SubTask, codeText: string): string | null {
  if (subtask.status === "cancelled") return null;
  const error = errorOf(subtask);
  if (!error) return null;
  const user = typeof error.user_message === "string" ? error.user_message.trim() : "";
  const message = typeof error.message === "string" ? (error.message.split(/\r\n|\r|\n/)[0] ?? "").trim() : "";
  const code = typeof error.code === "string" ? error.code : "";
  // A user text that opens with the code's own sentence (or a generic one) would say it twice.
  const opening = sentenceKey(user.split(/(?<=[.!?])\s/)[0] ?? "");
  const generic =
    user === "" ||
    ALWAYS_MESSAGE.has(code) ||
    !ERROR_CODES.has(code) ||
    [...GENERIC_USER_TEXTS].some((g) => opening.startsWith(sentenceKey(g))) ||
    opening === sentenceKey(codeText) ||
    (NAMED_OUTAGE_CODES.has(code) && errorService(subtask) !== null) ||
    user.startsWith("Processing failed");
  let detail = generic && message !== "" ? message : user;
  if (detail.length > MAX_DETAIL) detail = `${detail.slice(0, MAX_DETAIL - 1)}\u2026`;
  return detail === "" || sentenceKey(detail) === sentenceKey(codeText) ? null : detail;
}

/** Why a completed subtask's result is degraded, or null. */
export function subtaskWarning(subtask: SubTask): string | null {
  if (subtask.status !== "completed") return null;
  const warning = outputOf(subtask)?.warning;
  return typeof warning === "string" && warning.trim() !== "" ? warning : null;
}

type Notice = { code: string; params: Record<string, unknown> };

const noticeOf = (v: unknown): Notice | null => {
  if (v === null || typeof v !== "object") return null;
  const { code, params } = v as { code?: unknown; params?: unknown };
  if (typeof code !== "string" || code === "") return null;
  return { code, params: params !== null && typeof params === "object" ? (params as Record<string, unknown>) : {} };
};

/** The codes of a completed subtask's warning, one per sentence; empty for a row written without them. */
export function subtaskWarningCodes(subtask: SubTask): Notice[] {
  if (subtaskWarning(subtask) === null) return [];
  const codes = outputOf(subtask)?.warning_codes;
  return Array.isArray(codes) ? codes.map(noticeOf).filter((n): n is Notice => n !== null) : [];
}

/**
 * The warning in the user's language, from its codes; null when a code has no text here (a
 * newer back end, or a row written before the codes), so the stored English is shown instead.
 */
export function warningSentences(subtask: SubTask, t: TFunction, exists: (key: string) => boolean): string[] | null {
  return noticeSentences(subtaskWarningCodes(subtask), t, exists, analysisAsked(subtask));
}

// The analysis notes have a text for each thing the run asked the analysis to find.
const ANALYSIS_CODES = new Set(["PRE_ANALYSIS_FAILED", "PRE_ANALYSIS_WITHOUT_AUDIO"]);

/** What a subtask asked its content analysis to find: "glossary", "speakers", or null for both (or not known). */
function analysisAsked(subtask: SubTask): "glossary" | "speakers" | null {
  const options = optionsOf(subtask);
  if (typeof options.glossary_mode !== "string" || typeof options.enable_speakers !== "boolean") return null;
  const glossary = options.glossary_mode !== "off";
  if (glossary === options.enable_speakers) return null;
  return glossary ? "glossary" : "speakers";
}

/** Warning codes in the user's language, one sentence each; null when there are none or one has no text here. */
function noticeSentences(
  codes: readonly Notice[],
  t: TFunction,
  exists: (key: string) => boolean,
  asked: "glossary" | "speakers" | null = null,
): string[] | null {
  if (codes.length === 0) return null;
  const sentences: string[] = [];
  for (const { code, params } of codes) {
    const key = `transcription:warnings.codes.${code}`;
    if (!exists(key)) return null;
    const values: Record<string, unknown> = { ...params };
    if (asked !== null && ANALYSIS_CODES.has(code)) values.context = asked;
    // Rows written before kept lines were named carry only their count.
    if ((code === "TRANSLATION_LINES_UNCHANGED" || code === "TRANSLATION_UNFINISHED") && typeof params.lines === "string" && params.lines !== "")
      values.context = "named";
    if (typeof params.reason === "string") {
      const reasonKey = `transcription:warnings.reasons.${params.reason}`;
      values.reason = t(exists(reasonKey) ? reasonKey : "transcription:warnings.reasons.request_failed");
    }
    if (typeof params.error_code === "string") values.cause = causeWords(params.error_code, params.provider, t);
    sentences.push(t(key, values));
  }
  return sentences;
}

// The phases each warning says did not do their work: failed, or skipped when they never ran
// (no audio reached the service, so there was nothing to analyse). Words kept from the first
// pass and lines re-timed leave the refinement itself done, and lines a translation kept leave
// the translation done.
type PhaseOutcome = "failed" | "skipped";
const WARNING_PHASES: Record<string, Record<string, PhaseOutcome>> = {
  PRE_ANALYSIS_FAILED: { analyzing: "failed" },
  PRE_ANALYSIS_WITHOUT_AUDIO: { uploading: "failed", analyzing: "skipped" },
  AUDIO_UPLOAD_PARTIAL: { uploading: "failed" },
  REFINEMENT_FAILED: { refining: "failed" },
  REFINEMENT_FAILED_PARTLY: { refining: "failed" },
  FIRST_PASS_WORDS_KEPT: {},
  TRANSLATION_LINES_UNCHANGED: {},
  TRANSLATION_UNFINISHED: { translating: "failed" },
  MADE_FROM_FIRST_PASS: {},
  REFINED_LINES_RETIMED: {},
  REFINE_AGAIN_FAILED: {},
};

/**
 * A warned result's phases that did not run as asked are failed or skipped, never completed: the
 * ones its codes name, or the refinement for a row written before the codes (or with a code
 * unknown here). A phase one code fails and another skips is failed.
 */
export function withWarningPhases(runtime: SubtaskRuntime | null, subtask: SubTask): SubtaskRuntime | null {
  if (!runtime || subtaskWarning(subtask) === null) return runtime;
  const codes = subtaskWarningCodes(subtask);
  const known = codes.length > 0 && codes.every((c) => c.code in WARNING_PHASES);
  const outcomes = new Map<string, PhaseOutcome>();
  for (const named of known ? codes.map((c) => WARNING_PHASES[c.code]) : [{ refining: "failed" as const }]) {
    for (const [id, outcome] of Object.entries(named)) if (outcomes.get(id) !== "failed") outcomes.set(id, outcome);
  }
  if (!runtime.phases.some((p) => outcomes.has(p.id))) return runtime;
  return { ...runtime, phases: runtime.phases.map((p) => (outcomes.has(p.id) ? { ...p, status: outcomes.get(p.id)! } : p)) };
}

/** What a phase waits for (a service's silence), from its code in the user's language; null for none or an unknown code. */
export function phaseWaitWords(phase: PhaseEntry, t: TFunction, exists: (key: string) => boolean): string | null {
  const notice = phase.notice;
  if (!notice) return null;
  const key = `transcription:waits.codes.${notice.code}`;
  return exists(key) ? t(key, notice.params) : null;
}

/**
 * A phase's progress message from its code in the user's language; null for none or an unknown
 * code. A message that is a warning (a degraded result being saved) carries the warning's codes
 * and reads as the warning will on the card; its own text stands when they cannot be worded.
 */
export function phaseMessageWords(phase: PhaseEntry, t: TFunction, exists: (key: string) => boolean): string | null {
  const notice = phase.messageNotice;
  if (!notice) return null;
  const key = `transcription:progress.codes.${notice.code}`;
  if (!exists(key)) return null;
  const { warnings, ...params } = notice.params;
  const warned = Array.isArray(warnings) ? noticeSentences(warnings.map(noticeOf).filter((n): n is Notice => n !== null), t, exists) : null;
  return warned !== null ? warned.join(" ") : t(key, params);
}

/**
 * A waiting phase's words: its own message (its label and count when it has no worded message)
 * and what it waits for, side by side; null when it waits for nothing the page can word.
 */
export function phaseWithWait(phase: PhaseEntry, t: TFunction, exists: (key: string) => boolean): string | null {
  const wait = phaseWaitWords(phase, t, exists);
  if (wait === null) return null;
  return `${phaseMessageWords(phase, t, exists) ?? formatPhaseLabel(phase, t)} · ${wait}`;
}

/**
 * The running phase's own words (its progress, and a wait beside it), or null: in the user's
 * language when the report carried a code that has a text here, else the back end's English.
 */
export function runningMessage(runtime: SubtaskRuntime | null, t?: TFunction, exists?: (key: string) => boolean): string | null {
  const running = runtime?.phases.filter((p) => p.status === "processing") ?? [];
  const phase = running[running.length - 1];
  const worded = phase && t && exists ? (phaseWithWait(phase, t, exists) ?? phaseMessageWords(phase, t, exists)) : null;
  if (worded !== null) return worded;
  const message = phase?.message;
  return typeof message === "string" && message.trim() !== "" ? message : null;
}

export type Blocker = { subtask: SubTask; status: "skipped" | "failed" | "cancelled" } | { subtask: null; status: "missing" };

/** The dependency a skipped subtask waits for, when that one did not complete. */
export function skipBlocker(subtask: SubTask, siblings: readonly SubTask[]): Blocker | null {
  if (subtask.status !== "skipped" || typeof subtask.depends_on !== "string" || subtask.depends_on === "") return null;
  const dep = siblings.find((s) => s.id === subtask.depends_on);
  if (!dep) return { subtask: null, status: "missing" };
  if (dep.status === "skipped" || dep.status === "failed" || dep.status === "cancelled") return { subtask: dep, status: dep.status };
  return null;
}

/**
 * What a Retry on this subtask runs, first to last: the chain from the first dependency that did
 * not complete down to it; null when it cannot run (a dependency is gone).
 */
export function retryChain(subtask: SubTask, siblings: readonly SubTask[]): SubTask[] | null {
  const chain = [subtask];
  let current = subtask;
  for (let hops = 0; hops < siblings.length; hops++) {
    const blocker = skipBlocker(current, siblings) ?? failedDependency(current, siblings);
    if (blocker === null) return chain;
    if (blocker.subtask === null) return null;
    chain.unshift(blocker.subtask);
    current = blocker.subtask;
  }
  return chain;
}

// A failed or cancelled subtask whose own dependency also did not complete needs it too.
function failedDependency(subtask: SubTask, siblings: readonly SubTask[]): Blocker | null {
  if (subtask.status === "skipped") return null;
  return skipBlocker({ ...subtask, status: "skipped" }, siblings);
}

const TYPE_RANK: Record<string, number> = { transcribe_with_refine: 0, transcribe: 1, refine: 2, transcript: 3, translate: 4, burn_in: 5 };

export function detailOrder(subtasks: readonly SubTask[]): SubTask[] {
  return subtasks
    .map((s, i) => ({ s, i }))
    .sort((a, b) => (TYPE_RANK[a.s.task_type] ?? 99) - (TYPE_RANK[b.s.task_type] ?? 99) || a.i - b.i)
    .map(({ s }) => s);
}

export const SUBTASK_TYPE_LABELS: Record<string, string> = {
  transcribe: "tabs.transcribe",
  transcribe_with_refine: "tabs.transcribe",
  refine: "subtaskTypes.refine",
  transcript: "tabs.transcript",
  translate: "tabs.translate",
  burn_in: "tabs.burn",
};

export function sortGroupsNewestFirst(groups: readonly TaskGroupWithSubtasks[]): TaskGroupWithSubtasks[] {
  return [...groups].sort((a, b) => Number(b.group.created_at ?? 0) - Number(a.group.created_at ?? 0));
}

const RETRYABLE = new Set(["failed", "skipped", "cancelled"]);

// Failures that running again cannot mend: the input or the installed program is the problem.
const UNMENDABLE_CODES = new Set([
  "MEDIA_AUDIO_STREAM_MISSING",
  "FFMPEG_RUNTIME_DEPENDENCY_MISSING",
  "FFMPEG_AUDIO_ENCODER_UNAVAILABLE",
  "SUBTITLE_BURN_UNSUPPORTED_FFMPEG",
  "SUBTITLE_NOT_UTF8",
  "SUBTITLE_ASS_NOT_TRANSLATED",
  "INPUT_NOT_REGULAR_FILE",
  "SUBTITLE_TOO_LARGE",
]);

function unmendable(subtask: SubTask): boolean {
  const code = errorOf(subtask)?.code;
  return subtask.status === "failed" && typeof code === "string" && UNMENDABLE_CODES.has(code);
}

/** Failed, skipped and cancelled subtasks can run again (the back end resets any of them), unless the failure is one a new run cannot mend or a used-up quota that has not reset yet. */
export const canRetrySubtask = (subtask: SubTask, now: number = Date.now()) =>
  RETRYABLE.has(subtask.status) && !unmendable(subtask) && !((quotaResetAt(subtask)?.getTime() ?? 0) > now);

/**
 * What a card's Retry runs, first to last, or null when it offers none. A card under a step that
 * did not complete runs that step first ("Retry with …"), so it offers the retry only where
 * every step of the chain could run now: never a back door round a refusal of the step itself.
 */
export function offeredRetry(subtask: SubTask, siblings: readonly SubTask[], now: number = Date.now()): SubTask[] | null {
  const chain = skipBlocker(subtask, siblings) ? retryChain(subtask, siblings) : [subtask];
  return chain !== null && chain.every((s) => canRetrySubtask(s, now)) ? chain : null;
}

/**
 * The step of a card's retry chain held back by a used-up quota, with its reset, when the retry
 * opens once that reset passes (no other refusal stands); null otherwise.
 */
export function retryHeldUntil(subtask: SubTask, siblings: readonly SubTask[], now: number = Date.now()): { subtask: SubTask; at: Date } | null {
  const chain = skipBlocker(subtask, siblings) ? retryChain(subtask, siblings) : [subtask];
  if (chain === null) return null;
  const held = chain
    .map((s) => ({ subtask: s, at: quotaResetAt(s) }))
    .filter((h): h is { subtask: SubTask; at: Date } => h.at !== null && h.at.getTime() > now)
    .sort((a, b) => b.at.getTime() - a.at.getTime())[0];
  if (!held) return null;
  return chain.every((s) => canRetrySubtask(s, held.at.getTime())) ? held : null;
}

/** A pending step that calls Gemini (its record says it needs the Gemini key) and could start now but for a Gemini cooldown. */
export function waitsForGeminiCooldown(subtask: SubTask, siblings: readonly SubTask[]): boolean {
  if (subtask.status !== "pending" || !(subtask.required_keys ?? []).includes("gemini")) return false;
  if (typeof subtask.depends_on !== "string" || subtask.depends_on === "") return true;
  return siblings.find((s) => s.id === subtask.depends_on)?.status === "completed";
}

const hasCode = (subtask: SubTask, codes: readonly string[]) => subtaskWarningCodes(subtask).some((n) => codes.includes(n.code));

/**
 * A transcription whose refinement fell back, which "Refine again" refines from its kept first
 * pass: only where the record says the first pass was kept (rows from before it was kept say nothing).
 */
export const canRefineAgain = (subtask: SubTask) =>
  subtask.task_type === "transcribe_with_refine" &&
  subtask.status === "completed" &&
  outputOf(subtask)?.first_pass_kept === true &&
  hasCode(subtask, ["REFINEMENT_FAILED", "REFINEMENT_FAILED_PARTLY"]);

/** A translation that left lines in the source language even when asked again, which "Translate the rest" finishes. */
export const canTranslateRest = (subtask: SubTask) =>
  subtask.task_type === "translate" && subtask.status === "completed" && hasCode(subtask, ["TRANSLATION_UNFINISHED"]);

const madeFromFirstPass = (subtask: SubTask) => subtask.status === "completed" && hasCode(subtask, ["MADE_FROM_FIRST_PASS"]);

/**
 * What "Run again on the refined subtitles" runs from this card, first to last: every step made
 * from the first pass below the same transcription, once that transcription reads refined
 * (completed, no fallback); null while there is nothing refined to run on.
 */
export function rerunOnRefinedChain(subtask: SubTask, siblings: readonly SubTask[]): SubTask[] | null {
  if (!madeFromFirstPass(subtask)) return null;
  const byId = new Map(siblings.map((s) => [s.id, s]));
  const rootOf = (s: SubTask): SubTask | null => {
    let current: SubTask | undefined = s;
    for (let hops = 0; current && hops <= siblings.length; hops++) {
      if (current.task_type === "transcribe_with_refine") return current;
      current = typeof current.depends_on === "string" ? byId.get(current.depends_on) : undefined;
    }
    return null;
  };
  const root = rootOf(subtask);
  if (!root || root.status !== "completed" || canRefineAgain(root)) return null;
  return detailOrder(siblings.filter((s) => madeFromFirstPass(s) && rootOf(s)?.id === root.id));
}
