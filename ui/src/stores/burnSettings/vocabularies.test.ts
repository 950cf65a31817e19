// The burn-in option words the page sends are the ones the back end reads: each list is compared
// with the back end's own, wherever in its sources that list lives.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { AUDIO_MODES, CONTAINERS, ENCODER_PRESETS, QUALITY_MODES, SUBTITLE_BACKGROUNDS, SUBTITLE_POSITIONS, SUBTITLE_SIZES, VIDEO_CODECS } from "./records";

function headers(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? headers(path) : name.endsWith(".h") ? [path] : [];
  });
}

// The tests run from ui/; the back end's sources sit beside it.
const sources = headers(resolve(process.cwd(), "../src")).map((path) => readFileSync(path, "utf8"));

function backEndList(name: string): string[] {
  const pattern = new RegExp(`${name}\\[\\]\\s*=\\s*\\{([^}]*)\\}`);
  const found = sources.map((text) => pattern.exec(text)).find((m) => m !== null);
  expect(found, name).toBeTruthy();
  return [...found![1].matchAll(/"([^"]*)"/g)].map((m) => m[1]);
}

describe("burn-in vocabularies", () => {
  it.each([
    ["kBurnInContainerTexts", CONTAINERS],
    ["kBurnInVideoCodecTexts", VIDEO_CODECS],
    ["kBurnInQualityModeTexts", QUALITY_MODES],
    ["kBurnInEncoderPresetTexts", ENCODER_PRESETS],
    ["kBurnInAudioModeTexts", AUDIO_MODES],
    ["kBurnInStyleSizeTexts", SUBTITLE_SIZES],
    ["kBurnInStylePositionTexts", SUBTITLE_POSITIONS],
    ["kBurnInStyleBackgroundTexts", SUBTITLE_BACKGROUNDS],
  ] as const)("%s holds the page's words", (name, page) => {
    expect([...page].sort()).toEqual(backEndList(name).sort());
  });
});
