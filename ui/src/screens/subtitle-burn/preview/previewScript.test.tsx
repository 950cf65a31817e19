// @vitest-environment happy-dom
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { act, renderHook } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { LoadSubtitleBurnCuesResult, SubtitleBurnFont } from "../../../bridge/commands";
import { previewScriptRequest, usePreviewScript, type PreviewScriptInputs, type PreviewScriptRequest } from "./previewScript";

vi.mock("../../../lib/shell", () => ({ invoke: vi.fn(), Channel: class {} }));

// The back end's test checks that each request becomes <name>.ass.
const dir = resolve(__dirname, "../../../../../tests/fixtures/ass_preview");
const table = JSON.parse(readFileSync(resolve(dir, "cases.json"), "utf8")) as {
  cases: {
    name: string;
    page: { cues: PreviewScriptRequest["cues"]; style: Record<string, unknown>; videoSize: { width: number; height: number } | null };
    request: PreviewScriptRequest;
  }[];
};

const FONT = { id: "d", family: "DejaVu Sans", source: "system", path: "/d.ttf", font_index: 0 } as SubtitleBurnFont;
const loaded = (cues: PreviewScriptRequest["cues"], extra: Partial<LoadSubtitleBurnCuesResult> = {}) =>
  ({ cues, format: "srt", styled: false, ass_content: null, ...extra }) as LoadSubtitleBurnCuesResult;

function inputs(over: Partial<PreviewScriptInputs> = {}): PreviewScriptInputs {
  return { cues: loaded([{ start: 0, end: 1, text: "Hi" }]), style: {}, font: FONT, videoSize: null, override: false, ...over };
}

const flush = () => act(async () => {});

describe("the preview's golden cases", () => {
  it.each(table.cases.map((c) => [c.name, c] as const))("%s: sends the request and draws the script it answers", async (name, c) => {
    const script = readFileSync(resolve(dir, `${name}.ass`), "utf8");
    expect(previewScriptRequest(c.page.cues, c.page.style, c.page.videoSize)).toEqual(c.request);
    const build = vi.fn(async (req: PreviewScriptRequest) => (JSON.stringify(req) === JSON.stringify(c.request) ? script : "other"));
    const hook = renderHook(() =>
      usePreviewScript(inputs({ cues: loaded(c.page.cues, { format: "vtt" }), style: c.page.style, videoSize: c.page.videoSize }), build),
    );
    await flush();
    expect(hook.result.current).toBe(script);
  });
});

describe("usePreviewScript", () => {
  function deferredBuild() {
    const calls: { req: PreviewScriptRequest; answer: (s: string) => void; refuse: (e: unknown) => void }[] = [];
    const build = vi.fn(
      (req: PreviewScriptRequest) => new Promise<string>((answer, refuse) => calls.push({ req, answer, refuse })),
    );
    return { build, calls };
  }

  it("keeps the last script while a build is on its way and never lets an older answer replace a newer one", async () => {
    const { build, calls } = deferredBuild();
    const hook = renderHook((p: PreviewScriptInputs) => usePreviewScript(p, build), { initialProps: inputs({ style: { shadow: 0 } }) });
    await act(async () => calls[0].answer("A"));
    expect(hook.result.current).toBe("A");

    // Three edits while the second build runs: only the newest is built next.
    hook.rerender(inputs({ style: { shadow: 1 } }));
    hook.rerender(inputs({ style: { shadow: 2 } }));
    hook.rerender(inputs({ style: { shadow: 3 } }));
    await flush();
    expect(build).toHaveBeenCalledTimes(2);
    expect(hook.result.current).toBe("A");
    await act(async () => calls[1].answer("B for shadow 1"));
    expect(hook.result.current).toBe("A");
    expect(build).toHaveBeenCalledTimes(3);
    expect(calls[2].req.style).toEqual({ shadow: 3 });
    await act(async () => calls[2].answer("D"));
    expect(hook.result.current).toBe("D");
  });

  it("keeps the last script when a build fails, and builds again on the next edit", async () => {
    const { build, calls } = deferredBuild();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const hook = renderHook((p: PreviewScriptInputs) => usePreviewScript(p, build), { initialProps: inputs() });
    await act(async () => calls[0].answer("A"));
    hook.rerender(inputs({ style: { shadow: 1 } }));
    await act(async () => calls[1].refuse(new Error("no")));
    expect(hook.result.current).toBe("A");
    expect(error).toHaveBeenCalled();
    hook.rerender(inputs({ style: { shadow: 2 } }));
    await act(async () => calls[2].answer("C"));
    expect(hook.result.current).toBe("C");
    error.mockRestore();
  });

  it.each<[string, Partial<PreviewScriptInputs>, string]>([
    ["an ASS file kept as it is", { cues: loaded([], { format: "ass", styled: true, ass_content: "[Script Info]\n" }) }, "[Script Info]\n"],
    ["no cues loaded", { cues: null }, ""],
    ["no font yet", { font: null }, ""],
  ])("draws %s without asking the back end", async (_name, over, expected) => {
    const { build, calls } = deferredBuild();
    const hook = renderHook((p: PreviewScriptInputs) => usePreviewScript(p, build), { initialProps: inputs() });
    hook.rerender(inputs(over));
    await act(async () => calls[0].answer("stale"));
    expect(hook.result.current).toBe(expected);
    expect(build).toHaveBeenCalledTimes(1);
  });
});
