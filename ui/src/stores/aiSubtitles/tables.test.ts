import { describe, expect, it } from "vitest";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { resources } from "../../i18n/resources";
import {
  buildPhaseList,
  extensionOf,
  isMediaFile,
  isSubtitleFile,
  isVideoFile,
  phaseLabelKey,
  plannedPhases,
  progressPhaseLabel,
  resolveModeOptions,
  speechModelProvider,
  subtaskTypeFromEvent,
  subtaskTypeFromPhase,
} from "./tables";

describe("phase lists", () => {
  // The back end plans each run's list from its options; these are every phase of a type.
  it.each([
    ["transcribe_with_refine", "preparing extracting transcribing uploading analyzing refining saving"],
    ["transcript", "preparing_transcript generating saving"],
    ["translate", "preparing_translate translating saving"],
    ["burn_in", "preparing_video probing rendering verifying saving"],
    ["transcribe", "preparing extracting transcribing saving"],
    ["refine", "preparing analyzing refining saving"],
    ["something", "preparing saving"],
  ])("%s", (type, phases) => {
    expect(buildPhaseList(type).join(" ")).toBe(phases);
  });

  it.each([
    [["preparing", "saving"], ["preparing", "saving"]],
    [[], null],
    [["preparing", 3], null],
    ["preparing", null],
    [undefined, null],
  ])("a sent plan %j reads %j", (sent, read) => {
    expect(plannedPhases(sent)).toEqual(read);
  });
});

describe("labels and types", () => {
  it.each([
    ["preparing_video", "", "phases.preparingVideo"],
    ["rendering", "x", "phases.rendering"],
    ["converting", "phases.preparing", "phases.preparing"],
    ["converting", "", "converting"],
    ["converting", null, "converting"],
  ])("phase %s sent as %j reads %s", (id, sent, label) => {
    expect(progressPhaseLabel(id, sent)).toBe(label);
  });

  it("has no key for an unknown phase", () => {
    expect(phaseLabelKey("cancelled_by_user")).toBeNull();
  });

  it.each([
    ["BurnIn", "burn_in"],
    ["burn_in", "burn_in"],
    ["TranscribeWithRefine", "transcribe_with_refine"],
    ["transcript", "transcript"],
    ["unknown", "transcribe_with_refine"],
    [undefined, "transcribe_with_refine"],
  ])("started task_type %j is %s", (sent, type) => {
    expect(subtaskTypeFromEvent(sent)).toBe(type);
  });

  it.each([
    ["transcribing", "transcribe_with_refine"],
    ["translating", "translate"],
    ["probing", "burn_in"],
    ["generating", "transcript"],
    ["whatever", "transcribe_with_refine"],
  ])("a first progress in %s infers %s", (phase, type) => {
    expect(subtaskTypeFromPhase(phase)).toBe(type);
  });
});

describe("choices", () => {
  it("compares extensions in lower case after the last dot", () => {
    expect([isMediaFile("/a/CLIP.MP4"), isVideoFile("/a/CLIP.MP4"), isSubtitleFile("/a/CLIP.MP4")]).toEqual([true, true, false]);
    expect([isMediaFile("/a/README"), isSubtitleFile("/a/README"), extensionOf("/a/README")]).toEqual([false, false, ""]);
    expect(isSubtitleFile("/a/talk.en.VTT")).toBe(true);
  });

  it("takes broadcast, camcorder and DVD recordings as video", () => {
    for (const name of ["/a/00001.MTS", "/a/capture.m2ts", "/a/show.ts", "/a/tape.mpg", "/a/VTS_01_1.VOB"]) {
      expect([isMediaFile(name), isVideoFile(name)]).toEqual([true, true]);
    }
  });

  it("resolves the modes and tells a model's provider by its prefix", () => {
    const custom = { enablePreAnalysis: true, refinementMode: "text" as const };
    expect(resolveModeOptions({ mode: "fast", customOptions: custom })).toEqual({ enablePreAnalysis: false, refinementMode: "none" });
    expect(resolveModeOptions({ mode: "professional", customOptions: custom })).toEqual({ enablePreAnalysis: true, refinementMode: "audio" });
    expect(resolveModeOptions({ mode: "custom", customOptions: custom })).toEqual(custom);
    expect(speechModelProvider("groq:some-new-model")).toBe("groq");
  });
});

describe("phases the back end reports", () => {
  // The tests run from ui/; the back end's sources sit beside it.
  const header = readFileSync(resolve(process.cwd(), "../src/commands/ai_subtitles/store/progress_reporter.h"), "utf8");
  const table = header.slice(header.indexOf("kPhaseLabels[]"), header.indexOf("};", header.indexOf("kPhaseLabels[]")));
  const pairs = [...table.matchAll(/\{"([^"]+)",\s*"([^"]+)"\}/g)].map((m) => [m[1], m[2]] as const);

  it("carry the label keys the page gives the same ids, and every such key has a text", () => {
    expect(pairs.length).toBeGreaterThan(10);
    const en = resources["en-US"].transcription as Record<string, unknown>;
    for (const [id, label] of pairs) {
      const own = phaseLabelKey(id);
      if (own !== null) expect(label, id).toBe(own);
      if (label.startsWith("phases.")) expect(typeof (en.phases as Record<string, unknown>)[label.slice(7)], label).toBe("string");
    }
  });
});
