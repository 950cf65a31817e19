// What the burn-in screen hands to the AI subtitles store for one burn.

import { extraExportFields, type CreateExtra } from "../../../stores/aiSubtitles/request";
import type { ExportSettings, SubtitleStyle } from "../../../stores/burnSettings/records";

export function burnRequest(args: {
  subtitlePath: string;
  outputDir: string;
  style: SubtitleStyle;
  exportSettings: ExportSettings;
  overrideAss: boolean;
}): CreateExtra {
  return {
    subtitlePath: args.subtitlePath,
    outputDir: args.outputDir,
    style: { ...args.style },
    ...extraExportFields(args.exportSettings),
    styleOverrideAss: args.overrideAss,
  };
}
