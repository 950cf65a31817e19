// The transcription form's own copy of the choices: filled from the store, edited by the form's
// rules, and written back only when a run starts.

import type { PersistedOptions } from "../../stores/aiSubtitles/persistence";
import { formExportFields, type BurnExportSettings } from "../../stores/aiSubtitles/request";
import {
  resolveModeOptions,
  type ModeChoice,
  type OutputMode,
  type RefinementMode,
  type TranscribeWithRefineOptions,
  type TranscriptionMode,
  type TranscriptionModeOptions,
} from "../../stores/aiSubtitles/tables";

export type BurnSource = "original" | "translated";

export interface WorkingCopy {
  mode: TranscriptionMode;
  /** Edited only in "custom"; kept while another mode is chosen, so it comes back on return. */
  custom: ModeChoice;
  transcribeModel: string;
  outputFormats: string[];
  outputMode: OutputMode;
  enableTranslate: boolean;
  translateTargetLanguage: string;
  translateOutputFormats: string[];
  transcriptTargetLanguage: string;
  transcriptOutputFormats: string[];
  enableBurnIn: boolean;
  burnInSubtitleSource: BurnSource;
}

type Source = Pick<PersistedOptions, "transcribeWithRefineOptions" | "transcriptionModeOptions">;

export function fillWorkingCopy({ transcribeWithRefineOptions: o, transcriptionModeOptions: m }: Source): WorkingCopy {
  const outputMode: OutputMode = o.outputMode || "subtitles";
  const hasSubtitles = outputMode !== "transcript";
  const enableTranslate = hasSubtitles && o.enableTranslate;
  return {
    mode: m.mode,
    custom: { ...m.customOptions },
    transcribeModel: o.transcribeModel,
    outputFormats: [...o.outputFormats],
    outputMode,
    enableTranslate,
    translateTargetLanguage: o.translateTargetLanguage || "en-US",
    translateOutputFormats: o.translateOutputFormats ? [...o.translateOutputFormats] : ["srt"],
    transcriptTargetLanguage: o.transcriptTargetLanguage || "auto",
    transcriptOutputFormats: o.transcriptOutputFormats ? [...o.transcriptOutputFormats] : ["markdown"],
    enableBurnIn: hasSubtitles && o.enableBurnIn,
    burnInSubtitleSource: hasSubtitles && enableTranslate ? o.burnInSubtitleSource : "original",
  };
}

export interface Derived {
  subtitlesOn: boolean;
  transcriptOn: boolean;
  translateEffective: boolean;
  burnInEffective: boolean;
  burnSource: BurnSource;
  resolved: ModeChoice;
}

export function derive(wc: WorkingCopy, hasAudioInput: boolean): Derived {
  const subtitlesOn = wc.outputMode !== "transcript";
  const translateEffective = subtitlesOn && wc.enableTranslate;
  return {
    subtitlesOn,
    transcriptOn: wc.outputMode !== "subtitles",
    translateEffective,
    burnInEffective: subtitlesOn && wc.enableBurnIn && !hasAudioInput,
    burnSource: translateEffective && wc.burnInSubtitleSource === "translated" ? "translated" : "original",
    resolved: resolveModeOptions({ mode: wc.mode, customOptions: wc.custom }),
  };
}

/** An edit's outcome: the new copy, or the toast key that refused it. */
export type Edit = { wc: WorkingCopy; refused?: undefined } | { wc?: undefined; refused: string };

const ok = (wc: WorkingCopy): Edit => ({ wc });

export function setSubtitles(wc: WorkingCopy, on: boolean): Edit {
  const transcriptOn = wc.outputMode !== "subtitles";
  if (on) return ok({ ...wc, outputMode: transcriptOn ? "both" : "subtitles" });
  if (!transcriptOn) return { refused: "toast.minOneOutputContent" };
  return ok({ ...wc, outputMode: "transcript", enableTranslate: false, enableBurnIn: false, burnInSubtitleSource: "original" });
}

export function setTranscript(wc: WorkingCopy, on: boolean): Edit {
  const subtitlesOn = wc.outputMode !== "transcript";
  if (on) return ok({ ...wc, outputMode: subtitlesOn ? "both" : "transcript" });
  if (!subtitlesOn) return { refused: "toast.minOneOutputContent" };
  return ok({ ...wc, outputMode: "subtitles" });
}

export function setTranslate(wc: WorkingCopy, on: boolean): Edit {
  if (wc.outputMode === "transcript") return ok(wc);
  return ok(on ? { ...wc, enableTranslate: true } : { ...wc, enableTranslate: false, burnInSubtitleSource: "original" });
}

export type FormatField = "outputFormats" | "translateOutputFormats" | "transcriptOutputFormats";

export function toggleFormat(wc: WorkingCopy, field: FormatField, id: string): Edit {
  const list = wc[field];
  if (!list.includes(id)) return ok({ ...wc, [field]: [...list, id] });
  if (list.length === 1) {
    return { refused: field === "transcriptOutputFormats" ? "toast.minOneTranscriptFormat" : "toast.minOneSubtitleFormat" };
  }
  return ok({ ...wc, [field]: list.filter((f) => f !== id) });
}

export function setPreAnalysis(wc: WorkingCopy, on: boolean): WorkingCopy {
  const refinementMode = on && wc.custom.refinementMode === "none" ? "audio" : wc.custom.refinementMode;
  return { ...wc, custom: { enablePreAnalysis: on, refinementMode } };
}

export function setRefinement(wc: WorkingCopy, mode: RefinementMode): WorkingCopy {
  const enablePreAnalysis = mode === "none" ? false : wc.custom.enablePreAnalysis;
  return { ...wc, custom: { enablePreAnalysis, refinementMode: mode } };
}

/** Whether the chosen formats allow a start. */
export function formatsComplete(wc: WorkingCopy, d: Derived): boolean {
  if (d.subtitlesOn && wc.outputFormats.length === 0) return false;
  if (d.translateEffective && wc.translateOutputFormats.length === 0) return false;
  if (d.transcriptOn && wc.transcriptOutputFormats.length === 0) return false;
  return true;
}

/** What a start writes into the store. */
export function startWrites(
  wc: WorkingCopy,
  hasAudioInput: boolean,
  exportSettings: Omit<BurnExportSettings, "style">,
): { mode: TranscriptionModeOptions; refine: Partial<TranscribeWithRefineOptions> } {
  const d = derive(wc, hasAudioInput);
  return {
    mode: { mode: wc.mode, customOptions: { ...wc.custom } },
    refine: {
      transcribeModel: wc.transcribeModel,
      outputFormats: d.subtitlesOn ? [...wc.outputFormats] : ["srt"],
      enablePreAnalysis: d.resolved.enablePreAnalysis,
      enableSpeakers: d.resolved.enablePreAnalysis,
      refinementMode: d.resolved.refinementMode,
      outputMode: wc.outputMode,
      enableTranslate: d.translateEffective,
      translateTargetLanguage: wc.translateTargetLanguage,
      transcriptTargetLanguage: wc.transcriptTargetLanguage,
      transcriptOutputFormats: [...wc.transcriptOutputFormats],
      translateOutputFormats: [...wc.translateOutputFormats],
      enableBurnIn: d.burnInEffective,
      burnInSubtitleSource: d.burnSource,
      ...formExportFields(exportSettings),
    },
  };
}
