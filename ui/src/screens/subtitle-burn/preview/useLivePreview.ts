// The live preview's lifecycle: one renderer per font configuration and file choice, its track
// replaced in place on style edits, settling on the player's occasions, and the paused still
// frame. Every asynchronous step checks that its run and its renderer are still current.

import { useCallback, useEffect, useMemo, useRef, useState, type RefObject } from "react";
import type { LoadSubtitleBurnCuesResult, SubtitleBurnFont } from "../../../bridge/commands";
import { convertFileSrc } from "../../../lib/shell";
import { isWindowsAgent, logPreviewEvent } from "./diagnostics";
import { loadRendererFactory, type PreviewRenderer } from "./renderer";
import { usePreviewScript } from "./previewScript";
import { captureStillFrame } from "./stillFrame";

export interface LivePreviewInputs {
  videoRef: RefObject<HTMLVideoElement | null>;
  overlayRef: RefObject<HTMLDivElement | null>;
  cues: LoadSubtitleBurnCuesResult | null;
  style: { font_family?: unknown };
  font: SubtitleBurnFont | null;
  videoSize: { width: number; height: number } | null;
  override: boolean;
  videoPath: string;
  videoGeneration: number;
  subtitlePath: string;
  subtitleGeneration: number;
}

interface Slot {
  renderer: PreviewRenderer;
  configKey: string;
  trackKey: string;
}

const nextFrame = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));

export function useLivePreview(inputs: LivePreviewInputs) {
  const { videoRef, overlayRef, font, style } = inputs;
  const [stillFrame, setStillFrame] = useState<string | null>(null);
  const slot = useRef<Slot | null>(null);
  const canvasRef = useRef<HTMLCanvasElement | null>(null);
  const runSeq = useRef(0);

  const targets = useMemo(() => ({ video: () => videoRef.current, canvas: () => canvasRef.current }), [videoRef]);
  const log = useCallback((name: string, extra?: Record<string, unknown>) => logPreviewEvent(targets, name, extra), [targets]);

  const { cues, videoSize, override } = inputs;
  // Renders follow the player's clock while playing; the script is rebuilt only when its inputs change.
  const script = usePreviewScript({ cues, style, font, videoSize, override });
  const family = typeof style.font_family === "string" && style.font_family !== "" ? style.font_family : (font?.family ?? "");
  const fonts = useMemo<Record<string, string>>(() => (font ? { [family]: convertFileSrc(font.path) } : {}), [family, font]);
  const defaultFont = typeof style.font_family === "string" ? style.font_family : "";
  const configKey = JSON.stringify({ defaultFont, fonts });
  const trackKey = [inputs.videoPath, inputs.videoGeneration, inputs.subtitlePath, inputs.subtitleGeneration].join(":");

  const destroyRenderer = useCallback(() => {
    const current = slot.current;
    if (!current) return;
    log("veilcast:destroy");
    slot.current = null;
    canvasRef.current = null;
    current.renderer.destroy().catch((e) => console.error("[Sub:Burn:Preview] Failed to destroy renderer:", e));
  }, [log]);

  const renderOnDemand = useCallback(async (): Promise<boolean> => {
    const current = slot.current;
    const video = videoRef.current;
    if (!current || !video || video.videoWidth === 0 || video.seeking || video.readyState < 2) {
      log("veilcast:manual-render:skip", {
        hasRenderer: !!current,
        hasVideo: !!video,
        seeking: video?.seeking ?? false,
        readyState: video?.readyState ?? 0,
      });
      return false;
    }
    const request = () => ({
      expectedDisplayTime: performance.now(),
      mediaTime: video.currentTime,
      width: video.videoWidth,
      height: video.videoHeight,
    });
    await current.renderer.ready;
    if (slot.current !== current) return false;
    await current.renderer.manualRender(request());
    await nextFrame();
    if (slot.current !== current) return false;
    await current.renderer.manualRender(request());
    log("veilcast:manual-render:done");
    return true;
  }, [log, videoRef]);

  const captureFrame = useCallback(
    (reason: string): boolean => {
      const outcome = captureStillFrame(videoRef.current);
      switch (outcome.kind) {
        case "skip":
          log(`${reason}:snapshot:skip`);
          return false;
        case "black":
          setStillFrame(null);
          log(`${reason}:snapshot:rejected`, { reason: "mostly_black", blackFrame: true });
          return false;
        case "frame":
          setStillFrame(outcome.url);
          log(`${reason}:snapshot:done`);
          return true;
        case "failed":
          console.error("[Sub:Burn:Preview] Failed to capture the paused frame:", outcome.error);
          return false;
      }
    },
    [log, videoRef],
  );

  const settlePreview = useCallback(
    async (reason: string) => {
      log(`${reason}:start`);
      const captured = captureFrame(reason);
      let rendered = false;
      try {
        rendered = await renderOnDemand();
      } catch (e) {
        console.error("[Sub:Burn:Preview] Render failed:", e);
      }
      log(`${reason}:done`, { captured, rendered });
    },
    [captureFrame, log, renderOnDemand],
  );

  // Choosing and loading the script.
  useEffect(() => {
    const video = videoRef.current;
    const overlay = overlayRef.current;
    if (!video || !overlay || script === "") {
      // A run still waiting for the renderer's code would otherwise create one after this.
      runSeq.current++;
      destroyRenderer();
      return;
    }
    const run = ++runSeq.current;
    const abandoned = () => run !== runSeq.current;
    (async () => {
      const create = await loadRendererFactory();
      if (abandoned()) return;
      // From here to the slot's assignment nothing waits, so two runs never both create.
      const current = slot.current;
      log("veilcast:update:start", {
        configChanged: current?.configKey !== configKey,
        trackChanged: current?.trackKey !== trackKey,
        hasRenderer: !!current,
        family,
        source: font?.source,
        hasFontId: !!font?.id,
        hasFontPath: !!font?.path,
        fontIndex: font?.font_index,
        scriptLength: script.length,
      });
      let mine: Slot;
      if (!current || current.configKey !== configKey || current.trackKey !== trackKey) {
        destroyRenderer();
        overlay.replaceChildren();
        const canvas = document.createElement("canvas");
        Object.assign(canvas.style, { position: "absolute", pointerEvents: "none", background: "transparent" });
        if (isWindowsAgent()) canvas.style.mixBlendMode = "screen";
        overlay.appendChild(canvas);
        canvasRef.current = canvas;
        log("veilcast:create", { family, source: font?.source, fonts: Object.keys(fonts) });
        const renderer = create({ video, canvas, script, fonts, defaultFont });
        mine = { renderer, configKey, trackKey };
        slot.current = mine;
        await renderer.ready;
        log("veilcast:create:ready");
      } else {
        mine = current;
        await mine.renderer.ready;
        if (abandoned() || slot.current !== mine) return;
        await mine.renderer.setTrack(script);
        log("veilcast:set-track:reuse");
      }
      if (abandoned() || slot.current !== mine) return;
      await mine.renderer.resize(true);
      log("veilcast:resize:done");
      if (!(await renderOnDemand()) && !abandoned() && slot.current === mine) {
        // The video had no frame yet: a paused video gets none by itself, so draw once it has.
        const retry = () => {
          if (!abandoned() && slot.current === mine) void renderOnDemand().catch(() => {});
        };
        video.addEventListener("loadeddata", retry, { once: true });
        video.addEventListener("seeked", retry, { once: true });
        // A paused video may decode no frame until asked (WebKit): a seek to where it stands asks.
        const nudge = () => {
          if (!abandoned() && video.readyState >= 1 && video.readyState < 2 && !video.seeking) video.currentTime = video.currentTime;
        };
        if (video.readyState >= 1) nudge();
        else video.addEventListener("loadedmetadata", nudge, { once: true });
      }
      log("veilcast:update:done");
    })().catch((e) => console.error("[Sub:Burn:Preview] Preview update failed:", e));
    // Keys and script carry every input that matters; the callbacks are stable.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [script, configKey, trackKey, font?.path, inputs.videoPath]);

  // A resize clears the canvas; a playing video redraws on its next frame, a paused one only
  // when asked.
  useEffect(() => {
    const overlay = overlayRef.current;
    if (!overlay || typeof ResizeObserver === "undefined") return undefined;
    let frame = 0;
    const observer = new ResizeObserver(() => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => {
        const current = slot.current;
        if (!current || !videoRef.current?.paused) return;
        current.renderer
          .resize(true)
          .then(() => renderOnDemand())
          .then(() => log("veilcast:resize:redrawn"))
          .catch((e) => console.error("[Sub:Burn:Preview] Redraw after resize failed:", e));
      });
    });
    observer.observe(overlay);
    return () => {
      cancelAnimationFrame(frame);
      observer.disconnect();
    };
  }, [overlayRef, videoRef, renderOnDemand, log, inputs.videoPath]);

  useEffect(
    () => () => {
      runSeq.current++;
      destroyRenderer();
    },
    [destroyRenderer],
  );

  return { stillFrame, setStillFrame, settlePreview, destroyRenderer, logPreviewEvent: log, renderOnDemand };
}
