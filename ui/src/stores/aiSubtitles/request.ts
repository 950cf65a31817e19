// Turns a workspace's choice into one create request: the subtask entries with their options and
// dependencies, the output folder and the burn-in options.

import type { CreateSubTaskRequest } from "../../bridge/commands";
import { AUDIO_BITRATES, AUDIO_MODES, CONTAINERS, ENCODER_PRESETS, QUALITY_MODES, VIDEO_CODECS } from "../burnSettings/records";
import type {
  RefineOptions,
  TranscribeOptions,
  TranscribeWithRefineOptions,
  TranscriptOptions,
  TranslateOptions,
} from "./tables";

export type SourceType = "media" | "subtitle" | "subtitle_burn";

export type BurnInStyle = Record<string, unknown>;

/** The burn settings store's export values, as the request builder reads them. */
export interface BurnExportSettings {
  qualityMode: string;
  crf: number;
  container: string;
  videoCodec: string;
  encoderPreset: string;
  audioMode: string;
  audioBitrate: string;
  style: BurnInStyle;
}

/** Where burn-in entries get the stored burn settings and the subtitle font. */
export interface BurnInSources {
  exportSettings(): BurnExportSettings;
  /** The style with a usable font applied; rejects with code "SUBTITLE_BURN_FONT_UNAVAILABLE". */
  applyBurnFont(style: BurnInStyle): Promise<BurnInStyle>;
}

export const FONT_UNAVAILABLE_CODE = "SUBTITLE_BURN_FONT_UNAVAILABLE";

export interface CreateExtra {
  outputDir?: unknown;
  targetLanguage?: unknown;
  subtitlePath?: unknown;
  style?: BurnInStyle;
  quality?: unknown;
  qualityMode?: unknown;
  container?: unknown;
  videoCodec?: unknown;
  crf?: unknown;
  preset?: unknown;
  audioMode?: unknown;
  audioBitrate?: unknown;
  styleOverrideAss?: unknown;
}

export interface RequestOptions {
  transcribeOptions: TranscribeOptions;
  transcribeWithRefineOptions: TranscribeWithRefineOptions;
  refineOptions: RefineOptions;
  translateOptions: TranslateOptions;
  transcriptOptions: TranscriptOptions;
  outputDir: string;
  uiLanguage: string;
}

const NAMED_QUALITIES = ["quality", "small"];

function pick(value: unknown, allowed: readonly string[], fallback: string): string {
  return typeof value === "string" && allowed.includes(value) ? value : fallback;
}

function clampCrf(value: number): number | undefined {
  if (!Number.isFinite(value)) return undefined;
  return Math.min(30, Math.max(18, Math.round(value)));
}

type ExportValues = Omit<BurnExportSettings, "style">;

// Each export value under its three names: in the export record, in the transcription form's
// stored options and in the create extra; then the burn-in entry's name and the values it takes.
// Every writer and reader of these values below goes through this one table.
const EXPORT_FIELDS = [
  { setting: "container", form: "burnInContainer", extra: "container", entry: "container", choices: CONTAINERS },
  { setting: "videoCodec", form: "burnInVideoCodec", extra: "videoCodec", entry: "video_codec", choices: VIDEO_CODECS },
  { setting: "encoderPreset", form: "burnInEncoderPreset", extra: "preset", entry: "preset", choices: ENCODER_PRESETS },
  { setting: "audioMode", form: "burnInAudioMode", extra: "audioMode", entry: "audio_mode", choices: AUDIO_MODES },
  { setting: "audioBitrate", form: "burnInAudioBitrate", extra: "audioBitrate", entry: "audio_bitrate", choices: AUDIO_BITRATES },
] as const satisfies readonly {
  setting: keyof ExportValues;
  form: keyof TranscribeWithRefineOptions;
  extra: keyof CreateExtra;
  entry: string;
  choices: readonly string[];
}[];

/** The transcription form's stored copy of the export values, written when a run starts. */
export function formExportFields(x: ExportValues): Partial<TranscribeWithRefineOptions> {
  const out: Record<string, unknown> = { burnInQualityMode: x.qualityMode, burnInCrf: x.crf };
  for (const f of EXPORT_FIELDS) out[f.form] = x[f.setting];
  return out as Partial<TranscribeWithRefineOptions>;
}

/** The burn-in screen's create extra for its export values. */
export function extraExportFields(x: ExportValues): CreateExtra {
  const out: Record<string, unknown> = {
    quality: pick(x.qualityMode, NAMED_QUALITIES, "balanced"),
    qualityMode: x.qualityMode,
    crf: x.crf,
  };
  for (const f of EXPORT_FIELDS) out[f.extra] = x[f.setting];
  return out as CreateExtra;
}

/** A burn-in entry's export fields: each value read when it is one of its choices, else the stored one. */
function entryExportFields(read: (f: (typeof EXPORT_FIELDS)[number]) => unknown, stored: ExportValues): Record<string, string> {
  const out: Record<string, string> = {};
  for (const f of EXPORT_FIELDS) out[f.entry] = pick(read(f), f.choices, stored[f.setting]);
  return out;
}

const isNonBlank = (value: unknown): value is string => typeof value === "string" && value.trim() !== "";

function namesFont(style: BurnInStyle): boolean {
  return [style.font_id, style.font_path, style.font_family].some(isNonBlank);
}

function withoutAbsent<T extends Record<string, unknown>>(record: T): T {
  return Object.fromEntries(Object.entries(record).filter(([, v]) => v !== undefined)) as T;
}

/** Step 1: the extra folder as given, never the general one for a burn-in source, else the store's. */
export function groupOutputDir(sourceType: SourceType, extra: CreateExtra, storeOutputDir: string): string | undefined {
  if (isNonBlank(extra.outputDir)) return extra.outputDir;
  if (sourceType === "subtitle_burn") return undefined;
  return storeOutputDir !== "" ? storeOutputDir : undefined;
}

/** The burn-in screen's own entry options. */
export async function screenBurnInOptions(extra: CreateExtra, sources: BurnInSources): Promise<Record<string, unknown>> {
  const stored = sources.exportSettings();
  const qualityMode =
    typeof extra.qualityMode === "string" && (QUALITY_MODES as readonly string[]).includes(extra.qualityMode)
      ? extra.qualityMode
      : typeof extra.quality === "string" && NAMED_QUALITIES.includes(extra.quality)
        ? extra.quality
        : stored.qualityMode;
  const quality = pick(extra.quality, NAMED_QUALITIES, pick(qualityMode, NAMED_QUALITIES, "balanced"));
  let crf: number | undefined;
  if (typeof extra.crf === "number") crf = clampCrf(extra.crf);
  else if (qualityMode === "custom") crf = stored.crf;
  let style: BurnInStyle = { ...stored.style, ...(extra.style ?? {}) };
  if (!namesFont(style)) style = await sources.applyBurnFont(style);
  return withoutAbsent({
    type: "burn_in",
    quality_mode: qualityMode,
    quality,
    crf,
    style,
    ...entryExportFields((f) => extra[f.extra], stored),
    output_dir: isNonBlank(extra.outputDir) ? extra.outputDir : undefined,
    style_override_ass: extra.styleOverrideAss === true,
  });
}

/** The options of the burn-in the transcription screen chains after its transcription. */
export async function chainedBurnInOptions(
  o: TranscribeWithRefineOptions,
  outputDir: string | undefined,
  sources: BurnInSources,
): Promise<Record<string, unknown>> {
  const stored = sources.exportSettings();
  const style = await sources.applyBurnFont({ ...stored.style });
  return withoutAbsent({
    type: "burn_in",
    quality_mode: pick(o.burnInQualityMode, QUALITY_MODES, stored.qualityMode),
    quality: pick(o.burnInQualityMode, NAMED_QUALITIES, "balanced"),
    crf: o.burnInQualityMode === "custom" && typeof o.burnInCrf === "number" ? clampCrf(o.burnInCrf) : undefined,
    style,
    ...entryExportFields((f) => o[f.form], stored),
    output_dir: outputDir,
    style_override_ass: false,
  });
}

function firstInput(sourceType: SourceType, path: string, extra: CreateExtra): Record<string, unknown> {
  if (sourceType === "media") return { type: "media", path };
  if (sourceType === "subtitle") {
    return withoutAbsent({
      type: "subtitle",
      srt_path: path,
      verbose_json_path: path.endsWith(".srt") ? `${path.slice(0, -".srt".length)}.verbose.json` : undefined,
      source: { from: "user" },
    });
  }
  return { type: "subtitle_burn", video_path: path, subtitle_path: typeof extra.subtitlePath === "string" ? extra.subtitlePath : "" };
}

/** The `subtasks` list of the request, walked in the given order. */
export async function buildSubtaskEntries(
  sourcePath: string,
  sourceType: SourceType,
  types: readonly string[],
  extra: CreateExtra,
  o: RequestOptions,
  sources: BurnInSources,
): Promise<CreateSubTaskRequest[]> {
  const outputDir = groupOutputDir(sourceType, extra, o.outputDir);
  const entries: CreateSubTaskRequest[] = [];
  let previous = -1;
  for (const type of types) {
    const entry: CreateSubTaskRequest = { task_type: type };
    if (previous >= 0) entry.depends_on_index = previous;
    if (previous === -1) entry.input = firstInput(sourceType, sourcePath, extra);
    entry.options = await optionsFor(type, extra, o, outputDir, sources);
    entries.push(entry);
    if (type === "transcribe_with_refine") {
      await addFollowUps(entries, entries.length - 1, sourcePath, o, outputDir, sources);
    }
    previous = entries.length - 1;
  }
  return entries;
}

async function optionsFor(
  type: string,
  extra: CreateExtra,
  o: RequestOptions,
  outputDir: string | undefined,
  sources: BurnInSources,
): Promise<Record<string, unknown> | undefined> {
  switch (type) {
    case "transcribe": {
      const t = o.transcribeOptions;
      return { type, model: t.model, language: t.language, output_formats: t.outputFormats };
    }
    case "transcribe_with_refine": {
      const t = o.transcribeWithRefineOptions;
      return {
        type,
        transcribe_model: t.transcribeModel,
        primary_language: t.primaryLanguage,
        glossary_mode: t.enablePreAnalysis ? "on" : "off",
        enable_speakers: t.enableSpeakers,
        refinement_mode: t.refinementMode,
        output_formats: t.outputMode === "transcript" ? ["srt"] : t.outputFormats,
        ui_language: o.uiLanguage,
      };
    }
    case "refine":
      return { type, model: o.refineOptions.model, concurrency: o.refineOptions.concurrency };
    case "translate":
      return {
        type,
        model: o.translateOptions.model,
        target_language:
          typeof extra.targetLanguage === "string" && extra.targetLanguage !== ""
            ? extra.targetLanguage
            : o.translateOptions.targetLanguage,
        output_formats: o.translateOptions.outputFormats,
      };
    case "transcript":
      return {
        type,
        model: o.transcriptOptions.model,
        output_formats: o.transcriptOptions.outputFormats,
        language: o.transcriptOptions.targetLanguage,
      };
    case "burn_in":
      return { ...(await screenBurnInOptions(extra, sources)), ...(outputDir !== undefined ? { output_dir: outputDir } : {}) };
    default:
      return undefined;
  }
}

async function addFollowUps(
  entries: CreateSubTaskRequest[],
  base: number,
  sourcePath: string,
  o: RequestOptions,
  outputDir: string | undefined,
  sources: BurnInSources,
): Promise<void> {
  const t = o.transcribeWithRefineOptions;
  if (t.outputMode !== "subtitles") {
    entries.push({
      task_type: "transcript",
      options: {
        type: "transcript",
        model: o.transcriptOptions.model,
        output_formats: t.transcriptOutputFormats,
        language: t.transcriptTargetLanguage,
      },
      depends_on_index: base,
    });
  }
  let translateAt = -1;
  if (t.enableTranslate) {
    entries.push({
      task_type: "translate",
      options: {
        type: "translate",
        model: o.translateOptions.model,
        target_language: t.translateTargetLanguage !== "" ? t.translateTargetLanguage : "en-US",
        output_formats: t.translateOutputFormats,
      },
      depends_on_index: base,
    });
    translateAt = entries.length - 1;
  }
  if (t.enableBurnIn) {
    const options = await chainedBurnInOptions(t, outputDir, sources);
    entries.push({
      task_type: "burn_in",
      input: { type: "subtitle_burn", video_path: sourcePath, subtitle_path: "" },
      options,
      depends_on_index: t.burnInSubtitleSource === "translated" && translateAt >= 0 ? translateAt : base,
    });
  }
}
