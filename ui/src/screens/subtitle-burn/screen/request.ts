// What the burn-in screen hands to the AI subtitles store for one burn.

import type { CreateExtra } from "../../../stores/aiSubtitles/request";
import type { ExportSettings, SubtitleStyle } from "../../../stores/burnSettings/records";

export function burnRequest(args: {
  subtitlePath: string;
  outputDir: string;
  style: SubtitleStyle;
  exportSettings: ExportSettings;
  overrideAss: boolean;
}): CreateExtra {
  const x = args.exportSettings;
  return {
    subtitlePath: args.subtitlePath,
    outputDir: args.outputDir,
    quality: x.qualityMode === "quality" || x.qualityMode === "small" ? x.qualityMode : "balanced",
    style: { ...args.style },
    container: x.container,
    videoCodec: x.videoCodec,
    qualityMode: x.qualityMode,
    crf: x.crf,
    preset: x.encoderPreset,
    audioMode: x.audioMode,
    audioBitrate: x.audioBitrate,
    styleOverrideAss: args.overrideAss,
  };
}
