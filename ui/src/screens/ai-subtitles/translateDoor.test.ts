// @vitest-environment happy-dom
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import type { TFunction } from "i18next";
import { afterEach, describe, expect, it } from "vitest";
import { toastQueue } from "../../bridge/toast";
import { initI18n } from "../../i18n";
import { resources } from "../../i18n/resources";
import { useAiWorkspacesStore, workspaceFile } from "../../stores/aiSubtitles";
import { fail, installFakeShell, ok, removeFakeShell } from "../../test/fakeShell";
import { admitByName, checkEncodings, NOT_UTF8_CODE, NOT_UTF8_TEXT } from "./translateDoor";

// The tests run from ui/; the back end's sources sit beside it.
const backEnd = (path: string) => readFileSync(resolve(process.cwd(), "../src", path), "utf8");
const t = initI18n().getFixedT("en-US", "transcription") as unknown as TFunction;
const toasts = () => toastQueue.list().map((x) => [x.title, x.description]);

afterEach(() => {
  removeFakeShell();
  toastQueue.remove(...toastQueue.list().map((x) => x.id));
  useAiWorkspacesStore.getState().clearFiles("translate");
});

describe("translation door", () => {
  it("refuses ASS and SSA files by name with the back end's reason, and keeps the rest", () => {
    expect(admitByName(["/s/a.srt", "/s/b.ASS", "/s/c.ssa", "/s/d.vtt"], t)).toEqual(["/s/a.srt", "/s/d.vtt"]);
    const reason = "ASS/SSA subtitle files are not translated; convert the file to SRT or WebVTT first";
    expect(toasts()).toEqual([
      ["b.ASS cannot be translated", reason],
      ["c.ssa cannot be translated", reason],
    ]);
  });

  it("takes a file that is not UTF-8 off the list, known by the refusal's code; other read failures leave it listed", async () => {
    installFakeShell((cmd, args) => {
      if (cmd !== "load_subtitle_burn_cues") return null;
      const path = (args.req as { subtitle_path: string }).subtitle_path;
      if (path === "/s/cp1252.srt") return fail(NOT_UTF8_CODE, `Subtitle cues could not be loaded: ${NOT_UTF8_TEXT}`);
      if (path === "/s/gone.srt") return fail("SUBTITLE_BURN_CUES_FAILED", "Subtitle cues could not be loaded");
      // The same words under another code decide nothing.
      if (path === "/s/worded.srt") return fail("SUBTITLE_BURN_CUES_FAILED", `Subtitle cues could not be loaded: ${NOT_UTF8_TEXT}`);
      return ok({ format: "srt", cues: [] });
    });
    const paths = ["/s/good.srt", "/s/cp1252.srt", "/s/gone.srt", "/s/worded.srt"];
    useAiWorkspacesStore.getState().addFiles("translate", paths.map(workspaceFile));
    await checkEncodings(paths, t);
    expect(useAiWorkspacesStore.getState().fileLists.translate.map((f) => f.path)).toEqual(["/s/good.srt", "/s/gone.srt", "/s/worded.srt"]);
    expect(toasts()).toEqual([["cp1252.srt cannot be translated", NOT_UTF8_TEXT]]);
  });

  it("words in English exactly what the back end says", () => {
    const en = resources["en-US"].transcription as { rejection: Record<string, string> };
    expect(backEnd("utils/encoding.h")).toContain(`"${NOT_UTF8_TEXT}"`);
    expect(backEnd("error_handling/user_facing.h")).toContain(`"${NOT_UTF8_CODE}"`);
    expect(en.rejection.notUtf8).toBe(NOT_UTF8_TEXT);
    expect(backEnd("commands/ai_subtitles/executor/translate_arm.h").replace(/"\s+"/g, "")).toContain(`"${en.rejection.assNotTranslated}"`);
  });
});
