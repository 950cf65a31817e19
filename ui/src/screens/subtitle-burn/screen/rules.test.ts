import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import type { TFunction } from "i18next";
import { describe, expect, it } from "vitest";
import { initI18n } from "../../../i18n";
import { cueRefusalReasonKey } from "./rules";

// The tests run from ui/; the back end's sources sit beside it.
const backEnd = (path: string) => readFileSync(resolve(process.cwd(), "../src", path), "utf8");

describe("why a subtitle's cues could not be loaded", () => {
  const i18n = initI18n();
  const words = (language: string, code: string | undefined) =>
    (i18n.getFixedT(language, "transcription") as unknown as TFunction)("subtitleBurn.errors.subtitleUnreadable", {
      reason: (i18n.getFixedT(language, "transcription") as unknown as TFunction)(cueRefusalReasonKey(code)),
    });

  it.each([
    ["en-US", "SUBTITLE_NOT_UTF8", "This subtitle file cannot be read: the file is not UTF-8 text; save it as UTF-8"],
    ["en-US", "SUBTITLE_TOO_LARGE", "This subtitle file cannot be read: the file is too large for a subtitle file"],
    ["en-US", "SUBTITLE_BURN_CUES_FAILED", "This subtitle file cannot be read: its cues could not be loaded"],
    ["en-US", undefined, "This subtitle file cannot be read: its cues could not be loaded"],
    ["ja-JP", "SUBTITLE_NOT_UTF8", "この字幕ファイルを読み込めません：このファイルは UTF-8 のテキストではありません。UTF-8 で保存し直してください"],
    ["fr-FR", "SUBTITLE_TOO_LARGE", "Impossible de lire ce fichier de sous-titres : le fichier est trop volumineux pour des sous-titres"],
  ])("%s, %s", (language, code, text) => expect(words(language, code)).toBe(text));

  it("words the codes the back end's cue reader answers with", () => {
    expect(backEnd("error_handling/user_facing.h")).toContain('kSubtitleNotUtf8Reason = "SUBTITLE_NOT_UTF8"');
    expect(backEnd("commands/subtitle_burn/preview_commands.h")).toContain('kSubtitleTooLargeCode = "SUBTITLE_TOO_LARGE"');
  });
});
