// @vitest-environment happy-dom
import { renderHook } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { LoadSubtitleBurnCuesResult, SubtitleBurnFont } from "../../../bridge/commands";
import type { PreviewRenderer, RendererFactory } from "./renderer";
import { useLivePreview, type LivePreviewInputs } from "./useLivePreview";

const loader = vi.hoisted(() => ({ load: (): Promise<unknown> => new Promise(() => {}) }));
vi.mock("./renderer", () => ({ loadRendererFactory: () => loader.load() }));
vi.mock("./diagnostics", () => ({ isWindowsAgent: () => false, logPreviewEvent: () => {} }));
// The script at once, as if the back end had answered.
vi.mock("./previewScript", () => ({
  usePreviewScript: (i: { cues: unknown; font: unknown }) => (i.cues && i.font ? "[Script Info]\n" : ""),
}));

const CUES = { cues: [{ start: 0, end: 1, text: "Hi" }], format: "srt", styled: false, ass_content: null } as unknown as LoadSubtitleBurnCuesResult;
const FONT = { id: "d", family: "DejaVu Sans", source: "system", path: "/d.ttf", font_index: 0 } as SubtitleBurnFont;

function inputs(cues: LoadSubtitleBurnCuesResult | null): LivePreviewInputs {
  return {
    videoRef: { current: document.createElement("video") },
    overlayRef: { current: document.createElement("div") },
    cues,
    style: {},
    font: FONT,
    videoSize: null,
    override: false,
    videoPath: "/v.mp4",
    videoGeneration: 1,
    subtitlePath: "/s.srt",
    subtitleGeneration: 1,
  };
}

interface Hook {
  unmount(): void;
  rerender(props: LivePreviewInputs): void;
}

describe("useLivePreview", () => {
  // The renderer's code arrives only after the screen has moved on.
  it.each<[string, (hook: Hook, props: LivePreviewInputs) => void]>([
    ["the screen unmounts", (hook) => hook.unmount()],
    ["the script becomes empty", (hook, props) => hook.rerender({ ...props, cues: null })],
  ])("creates no renderer when %s while its code loads", async (_name, moveOn) => {
    let arrive: (factory: RendererFactory) => void = () => {};
    loader.load = () => new Promise<RendererFactory>((resolve) => (arrive = resolve));
    const create = vi.fn<RendererFactory>(() => ({ ready: Promise.resolve() }) as unknown as PreviewRenderer);
    const props = inputs(CUES);
    const hook = renderHook((p: LivePreviewInputs) => useLivePreview(p), { initialProps: props });
    moveOn(hook, props);
    arrive(create);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(create).not.toHaveBeenCalled();
    expect(props.overlayRef.current?.childElementCount).toBe(0);
  });
});
