// The stored option records: the merge over the defaults, the derived transcription mode and the
// mapping of the retired Gemini model.

import { reportFrontendEvent } from "../../bridge/logger";
import {
  DEFAULT_GEMINI_MODEL,
  GEMINI_MODELS,
  RETIRED_GEMINI_MODEL,
  RETIRED_GEMINI_MODEL_TARGET,
  defaultRefineOptions,
  defaultTranscribeOptions,
  defaultTranscribeWithRefineOptions,
  defaultTranscriptOptions,
  defaultTranscriptionModeOptions,
  defaultTranslateOptions,
  resolveModeOptions,
  type RefineOptions,
  type TranscribeOptions,
  type TranscribeWithRefineOptions,
  type TranscriptOptions,
  type TranscriptionModeOptions,
  type TranslateOptions,
} from "./tables";

export const STORAGE_KEY = "ai-subtitles-storage";
export const STORAGE_VERSION = 2;

export interface PersistedOptions {
  transcribeOptions: TranscribeOptions;
  transcribeWithRefineOptions: TranscribeWithRefineOptions;
  transcriptionModeOptions: TranscriptionModeOptions;
  refineOptions: RefineOptions;
  translateOptions: TranslateOptions;
  transcriptOptions: TranscriptOptions;
  outputDir: string;
}

export const PERSISTED_FIELDS = [
  "transcribeOptions",
  "transcribeWithRefineOptions",
  "transcriptionModeOptions",
  "refineOptions",
  "translateOptions",
  "transcriptOptions",
  "outputDir",
] as const satisfies readonly (keyof PersistedOptions)[];

export function defaultPersistedOptions(): PersistedOptions {
  return {
    transcribeOptions: defaultTranscribeOptions(),
    transcribeWithRefineOptions: defaultTranscribeWithRefineOptions(),
    transcriptionModeOptions: defaultTranscriptionModeOptions(),
    refineOptions: defaultRefineOptions(),
    translateOptions: defaultTranslateOptions(),
    transcriptOptions: defaultTranscriptOptions(),
    outputDir: "",
  };
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

const recordOf = (value: unknown): Record<string, unknown> => (isRecord(value) ? value : {});

export function normalizeGeminiModel(model: unknown): string {
  if (model === RETIRED_GEMINI_MODEL) {
    console.info("[Sub:Model] migrated_legacy_model", { model, target: RETIRED_GEMINI_MODEL_TARGET });
    reportFrontendEvent("Sub:Model", "migrated_legacy_model", {
      status: "migrated",
      capability: "legacy_model",
      model: RETIRED_GEMINI_MODEL,
    });
    return RETIRED_GEMINI_MODEL_TARGET;
  }
  return typeof model === "string" && GEMINI_MODELS.includes(model) ? model : DEFAULT_GEMINI_MODEL;
}

const MODES = ["fast", "professional", "custom"];

function modeRecord(stored: Record<string, unknown>): TranscriptionModeOptions {
  const defaults = defaultTranscriptionModeOptions();
  if (isRecord(stored.transcriptionModeOptions)) {
    const s = stored.transcriptionModeOptions;
    const merged = {
      ...defaults,
      ...s,
      customOptions: { ...defaults.customOptions, ...recordOf(s.customOptions) },
    } as TranscriptionModeOptions;
    if (!MODES.includes(merged.mode)) throw new Error(`unknown transcription mode ${String(merged.mode)}`);
    return merged;
  }
  const twr = recordOf(stored.transcribeWithRefineOptions);
  const enablePreAnalysis = typeof twr.enablePreAnalysis === "boolean" ? twr.enablePreAnalysis : true;
  const refinementMode = (typeof twr.refinementMode === "string" ? twr.refinementMode : "audio") as TranscriptionModeOptions["customOptions"]["refinementMode"];
  const mode =
    !enablePreAnalysis && refinementMode === "none"
      ? "fast"
      : enablePreAnalysis && refinementMode === "audio"
        ? "professional"
        : "custom";
  return { mode, customOptions: { enablePreAnalysis, refinementMode } };
}

/** The stored state laid over the defaults; throws when the stored mode is unknown. */
export function mergeStoredOptions(stored: unknown): PersistedOptions {
  const s = recordOf(stored);
  const defaults = defaultPersistedOptions();
  const transcriptionModeOptions = modeRecord(s);
  const resolved = resolveModeOptions(transcriptionModeOptions);
  const twr = recordOf(s.transcribeWithRefineOptions);
  const withModel = <T extends { model: string }>(base: T, value: unknown): T => {
    const merged = { ...base, ...recordOf(value) };
    return { ...merged, model: normalizeGeminiModel(merged.model) };
  };
  return {
    transcribeOptions: { ...defaults.transcribeOptions, ...recordOf(s.transcribeOptions) },
    transcribeWithRefineOptions: {
      ...defaults.transcribeWithRefineOptions,
      ...twr,
      enablePreAnalysis: resolved.enablePreAnalysis,
      enableSpeakers: resolved.enablePreAnalysis,
      refinementMode: resolved.refinementMode,
      outputMode: (typeof twr.outputMode === "string" && twr.outputMode !== "" ? twr.outputMode : "subtitles") as TranscribeWithRefineOptions["outputMode"],
    },
    transcriptionModeOptions,
    refineOptions: withModel(defaults.refineOptions, s.refineOptions),
    translateOptions: withModel(defaults.translateOptions, s.translateOptions),
    transcriptOptions: withModel(defaults.transcriptOptions, s.transcriptOptions),
    outputDir: typeof s.outputDir === "string" ? s.outputDir : "",
  };
}

export function pickPersisted(state: PersistedOptions): PersistedOptions {
  const out = {} as Record<string, unknown>;
  for (const field of PERSISTED_FIELDS) out[field] = state[field];
  return out as unknown as PersistedOptions;
}
