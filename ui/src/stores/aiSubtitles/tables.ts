// The fixed choices of the AI subtitle screens, the defaults of the store's option records and the
// phase list of each subtask type. Every list is in the order the screens show it; translation keys
// carry their namespace so that any screen can show them.

export type SubtaskKind = "transcribe" | "refine" | "transcribe_with_refine" | "transcript" | "translate" | "burn_in";
export type RefinementMode = "none" | "text" | "audio";
export type TranscriptionMode = "fast" | "professional" | "custom";
export type OutputMode = "subtitles" | "transcript" | "both";

export const SPEECH_MODELS = [
  { id: "openai:whisper-1", name: "OpenAI Whisper", descriptionKey: "transcription:models.openaiWhisper.description", provider: "openai" },
  { id: "groq:whisper-large-v3-turbo", name: "Groq Whisper Turbo", descriptionKey: "transcription:models.groqLargeV3Turbo.description", provider: "groq" },
  { id: "groq:whisper-large-v3", name: "Groq Whisper Large", descriptionKey: "transcription:models.groqLargeV3.description", provider: "groq" },
] as const;

/** The provider part of a speech model id (before ":"), also for ids not in the table. */
export function speechModelProvider(id: string): string {
  const at = id.indexOf(":");
  return at < 0 ? id : id.slice(0, at);
}

export const TARGET_LANGUAGES = [
  { code: "en-US", name: "English", nativeName: "English" },
  { code: "zh-CN", name: "Chinese (Simplified)", nativeName: "简体中文" },
  { code: "zh-TW", name: "Chinese (Traditional)", nativeName: "繁體中文" },
  { code: "ja-JP", name: "Japanese", nativeName: "日本語" },
  { code: "ko-KR", name: "Korean", nativeName: "한국어" },
  { code: "fr-FR", name: "French", nativeName: "Français" },
  { code: "de-DE", name: "German", nativeName: "Deutsch" },
  { code: "es-ES", name: "Spanish", nativeName: "Español" },
  { code: "pt-PT", name: "Portuguese", nativeName: "Português" },
  { code: "ru-RU", name: "Russian", nativeName: "Русский" },
  { code: "ar-SA", name: "Arabic", nativeName: "العربية" },
  { code: "it-IT", name: "Italian", nativeName: "Italiano" },
  { code: "nl-NL", name: "Dutch", nativeName: "Nederlands" },
  { code: "pl-PL", name: "Polish", nativeName: "Polski" },
  { code: "tr-TR", name: "Turkish", nativeName: "Türkçe" },
  { code: "vi-VN", name: "Vietnamese", nativeName: "Tiếng Việt" },
  { code: "th-TH", name: "Thai", nativeName: "ไทย" },
  { code: "id-ID", name: "Indonesian", nativeName: "Bahasa Indonesia" },
  { code: "ms-MY", name: "Malay", nativeName: "Bahasa Melayu" },
] as const;

/** "auto" (shown by "languages.auto") and then every target language. */
export const TRANSCRIPT_LANGUAGES: readonly string[] = ["auto", ...TARGET_LANGUAGES.map((l) => l.code)];

// Broadcast and camcorder recordings (MPEG-TS, AVCHD, MPEG-PS, DVD) after the common ones.
export const MEDIA_EXTENSIONS = ["mp3", "wav", "flac", "aac", "ogg", "m4a", "mp4", "mkv", "mov", "webm", "flv", "m4v", "ts", "mts", "m2ts", "mpg", "mpeg", "vob"] as const;
export const SUBTITLE_EXTENSIONS = ["srt", "vtt"] as const;
export const VIDEO_EXTENSIONS = ["mp4", "mkv", "mov", "webm", "flv", "ts", "m4v", "mts", "m2ts", "mpg", "mpeg", "vob"] as const;
export const AUDIO_EXTENSIONS = ["mp3", "wav", "m4a", "flac", "aac", "ogg"] as const;

/** The text after the last "." of the path, in lower case; empty without a dot. */
export function extensionOf(path: string): string {
  const dot = path.lastIndexOf(".");
  return dot < 0 ? "" : path.slice(dot + 1).toLowerCase();
}

const inList = (list: readonly string[]) => (path: string) => list.includes(extensionOf(path));
export const isMediaFile = inList(MEDIA_EXTENSIONS);
export const isSubtitleFile = inList(SUBTITLE_EXTENSIONS);
export const isVideoFile = inList(VIDEO_EXTENSIONS);
export const isAudioFile = inList(AUDIO_EXTENSIONS);

export const SUBTITLE_FORMATS = [
  { id: "srt", name: "SRT" },
  { id: "vtt", name: "VTT" },
] as const;
export const TRANSCRIPT_FORMATS = [
  { id: "markdown", name: "Markdown" },
  { id: "txt", name: "TXT" },
] as const;
export const OUTPUT_MODES: readonly OutputMode[] = ["subtitles", "transcript", "both"];

export const TRANSCRIPTION_MODES = [
  { id: "fast", labelKey: "transcription:modes.fast", descriptionKey: "transcription:modeDescriptions.fast" },
  { id: "professional", labelKey: "transcription:modes.professional", descriptionKey: "transcription:modeDescriptions.professional" },
  { id: "custom", labelKey: "transcription:modes.custom", descriptionKey: "transcription:modeDescriptions.custom" },
] as const;

export const REFINEMENT_MODES = [
  { id: "none", labelKey: "transcription:refinement.none", helpKey: "transcription:refinement.noneDesc" },
  { id: "text", labelKey: "transcription:refinement.text", helpKey: "transcription:refinement.textDesc" },
  { id: "audio", labelKey: "transcription:refinement.audio", helpKey: "transcription:refinement.audioDesc" },
] as const;

export const BURN_IN_SOURCES = [
  { id: "original", labelKey: "transcription:settings.burnInSourceOriginal" },
  { id: "translated", labelKey: "transcription:settings.burnInSourceTranslated" },
] as const;

export const API_KEY_PROVIDERS = [
  { id: "groq", name: "Groq" },
  { id: "openai", name: "OpenAI" },
  { id: "gemini", name: "Gemini" },
] as const;

export const DEFAULT_GEMINI_MODEL = "gemini-2.5-flash-lite";
// The models the back end's chains hold, in their order.
export const GEMINI_MODELS: readonly string[] = [
  DEFAULT_GEMINI_MODEL,
  "gemini-2.5-flash",
  "gemini-3.1-flash-lite",
  "gemini-3.5-flash",
];
export const RETIRED_GEMINI_MODEL = "gemini-3.1-flash-lite-preview";
// What the retired preview name now means.
export const RETIRED_GEMINI_MODEL_TARGET = "gemini-3.1-flash-lite";

export interface ModeChoice {
  enablePreAnalysis: boolean;
  refinementMode: RefinementMode;
}

export interface TranscriptionModeOptions {
  mode: TranscriptionMode;
  customOptions: ModeChoice;
}

export function resolveModeOptions(options: TranscriptionModeOptions): ModeChoice {
  switch (options.mode) {
    case "fast":
      return { enablePreAnalysis: false, refinementMode: "none" };
    case "professional":
      return { enablePreAnalysis: true, refinementMode: "audio" };
    default:
      return { enablePreAnalysis: options.customOptions.enablePreAnalysis, refinementMode: options.customOptions.refinementMode };
  }
}

export interface TranscribeOptions {
  model: string;
  language: string;
  outputFormats: string[];
  enableRefine: boolean;
  enableTranslate: boolean;
  translateLanguage: string;
}

export interface TranscribeWithRefineOptions {
  transcribeModel: string;
  primaryLanguage: string;
  enablePreAnalysis: boolean;
  enableSpeakers: boolean;
  refinementMode: RefinementMode;
  outputFormats: string[];
  uiLanguage: string;
  outputMode: OutputMode;
  enableTranslate: boolean;
  translateTargetLanguage: string;
  transcriptOutputFormats: string[];
  translateOutputFormats: string[];
  transcriptTargetLanguage: string;
  enableBurnIn: boolean;
  burnInSubtitleSource: "original" | "translated";
  burnInContainer: string;
  burnInVideoCodec: string;
  burnInQualityMode: string;
  burnInCrf: number;
  burnInEncoderPreset: string;
  burnInAudioMode: string;
  burnInAudioBitrate: string;
}

export interface RefineOptions {
  model: string;
  concurrency: number;
}

export interface TranslateOptions {
  model: string;
  targetLanguage: string;
  outputFormats: string[];
}

export interface TranscriptOptions {
  model: string;
  outputFormats: string[];
  targetLanguage: string;
}

export const defaultTranscribeOptions = (): TranscribeOptions => ({
  model: "groq:whisper-large-v3-turbo",
  language: "",
  outputFormats: ["srt"],
  enableRefine: false,
  enableTranslate: false,
  translateLanguage: "zh",
});

export const defaultTranscribeWithRefineOptions = (): TranscribeWithRefineOptions => ({
  transcribeModel: "openai:whisper-1",
  primaryLanguage: "auto",
  enablePreAnalysis: true,
  enableSpeakers: true,
  refinementMode: "audio",
  outputFormats: ["srt"],
  uiLanguage: "",
  outputMode: "subtitles",
  enableTranslate: false,
  translateTargetLanguage: "en-US",
  transcriptOutputFormats: ["markdown"],
  translateOutputFormats: ["srt"],
  transcriptTargetLanguage: "auto",
  enableBurnIn: false,
  burnInSubtitleSource: "original",
  burnInContainer: "mp4",
  burnInVideoCodec: "h264",
  burnInQualityMode: "balanced",
  burnInCrf: 23,
  burnInEncoderPreset: "veryfast",
  burnInAudioMode: "copy",
  burnInAudioBitrate: "192k",
});

export const defaultTranscriptionModeOptions = (): TranscriptionModeOptions => ({
  mode: "professional",
  customOptions: { enablePreAnalysis: false, refinementMode: "none" },
});

export const defaultRefineOptions = (): RefineOptions => ({ model: DEFAULT_GEMINI_MODEL, concurrency: 2 });
export const defaultTranslateOptions = (): TranslateOptions => ({
  model: DEFAULT_GEMINI_MODEL,
  targetLanguage: "en-US",
  outputFormats: ["srt"],
});
export const defaultTranscriptOptions = (): TranscriptOptions => ({
  model: DEFAULT_GEMINI_MODEL,
  outputFormats: ["markdown"],
  targetLanguage: "auto",
});

/** The phases the back end planned, when it sent a list of texts; null otherwise. */
export function plannedPhases(value: unknown): string[] | null {
  return Array.isArray(value) && value.length > 0 && value.every((p) => typeof p === "string") ? [...value] : null;
}

/**
 * Every phase a subtask of the type can report: the list shown for a subtask whose plan was
 * not sent (a progress heard before its start). The back end plans each run's own list.
 */
export function buildPhaseList(type: string): string[] {
  switch (type) {
    case "transcribe_with_refine":
      return ["preparing", "extracting", "transcribing", "uploading", "analyzing", "refining", "saving"];
    case "transcript":
      return ["preparing_transcript", "generating", "saving"];
    case "translate":
      return ["preparing_translate", "translating", "saving"];
    case "burn_in":
      return ["preparing_video", "probing", "rendering", "verifying", "saving"];
    case "transcribe":
      return ["preparing", "extracting", "transcribing", "saving"];
    case "refine":
      return ["preparing", "analyzing", "refining", "saving"];
    default:
      return ["preparing", "saving"];
  }
}

export const KNOWN_PHASES: readonly string[] = [
  "preparing", "preparing_video", "preparing_transcript", "preparing_translate", "extracting", "uploading",
  "transcribing", "analyzing", "refining", "generating", "translating", "probing", "rendering", "verifying", "saving",
];

export const isKnownPhase = (id: unknown): id is string => typeof id === "string" && KNOWN_PHASES.includes(id);

/** "phases." and the id in camel case for a known phase; null for any other id. */
export function phaseLabelKey(id: string): string | null {
  if (!isKnownPhase(id)) return null;
  return `phases.${id.replace(/_([a-z])/g, (_, c: string) => c.toUpperCase())}`;
}

/** A progress report's label: the table's key, else what the back end sent, else the bare id. */
export function progressPhaseLabel(id: string, sentLabel: unknown): string {
  return phaseLabelKey(id) ?? (typeof sentLabel === "string" && sentLabel !== "" ? sentLabel : id);
}

/** A started event's `task_type`, as its subtask type. */
export function subtaskTypeFromEvent(taskType: unknown): SubtaskKind {
  const name = typeof taskType === "string" ? taskType.toLowerCase() : "";
  switch (name) {
    case "transcribe":
    case "refine":
    case "transcript":
    case "translate":
    case "transcribe_with_refine":
    case "burn_in":
      return name;
    case "transcribewithrefine":
      return "transcribe_with_refine";
    case "burnin":
      return "burn_in";
    default:
      return "transcribe_with_refine";
  }
}

/** The type of a subtask first heard of by a progress report, told by its phase. */
export function subtaskTypeFromPhase(phase: string): SubtaskKind {
  switch (phase) {
    case "translating":
      return "translate";
    case "preparing_video":
    case "rendering":
    case "probing":
    case "verifying":
      return "burn_in";
    case "generating":
      return "transcript";
    default:
      return "transcribe_with_refine";
  }
}
