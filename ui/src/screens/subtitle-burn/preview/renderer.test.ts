// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { previewRenderer, type JassubInstance } from "./renderer";
import Jassub from "./vendor/jassub-page.js";

// The renderer's own page-side logic (made without its constructor, which starts a worker) over
// a stand-in for the worker whose draws each take a turn.
function pageSide() {
  const drawn: { time: number; repaint: boolean }[] = [];
  const instance = Object.assign(Object.create(Jassub.prototype) as JassubInstance, {
    ready: Promise.resolve(),
    busy: false,
    _skipped: false,
    _videoWidth: 640,
    _videoHeight: 360,
    timeOffset: 0,
    debug: null,
    renderer: {
      setTrack: async () => {},
      _draw: (time: number, repaint: boolean) =>
        new Promise<void>((resolve) =>
          setTimeout(() => {
            drawn.push({ time, repaint });
            resolve();
          }, 0),
        ),
    },
  });
  return { instance, drawn };
}

const at = (mediaTime: number) => ({ expectedDisplayTime: 0, mediaTime, width: 640, height: 360 });

describe("previewRenderer", () => {
  // A paused frame gets no other draw: the one asked for must happen, forced, and be done when
  // the call returns.
  it.each([
    ["the renderer is idle", false],
    ["another draw is in flight", true],
  ])("a render asked for while %s is drawn, forced, before it resolves", async (_name, inFlight) => {
    const { instance, drawn } = pageSide();
    const preview = previewRenderer(instance, document.createElement("canvas"));
    if (inFlight) void instance.manualRender(at(1), false);
    await preview.manualRender(at(2));
    expect(drawn).toContainEqual({ time: 2, repaint: true });
  });
});
