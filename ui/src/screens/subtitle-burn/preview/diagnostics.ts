// Preview diagnostics: every step goes to the console with the state of the video and the
// overlay canvas, and to the back-end log (throttled per name) so field reports show it.

import { reportFrontendEvent } from "../../../bridge/logger";

export const isWindowsAgent = () => typeof navigator !== "undefined" && /windows/i.test(navigator.userAgent);

const three = (n: number) => Math.round(n * 1000) / 1000;

function videoState(video: HTMLVideoElement | null) {
  if (!video) return null;
  const rect = video.getBoundingClientRect();
  return {
    currentTime: three(video.currentTime),
    duration: Number.isFinite(video.duration) ? three(video.duration) : null,
    paused: video.paused,
    seeking: video.seeking,
    readyState: video.readyState,
    networkState: video.networkState,
    intrinsic: { width: video.videoWidth, height: video.videoHeight },
    displayed: { width: Math.round(rect.width), height: Math.round(rect.height) },
  };
}

function canvasState(canvas: HTMLCanvasElement | null) {
  if (!canvas) return null;
  const rect = canvas.getBoundingClientRect();
  // A canvas handed to the worker no longer reports its pixel size here.
  let pixels: { width: number; height: number } | null = null;
  try {
    pixels = { width: canvas.width, height: canvas.height };
  } catch {
    pixels = null;
  }
  return {
    pixels,
    client: { width: canvas.clientWidth, height: canvas.clientHeight },
    displayed: { width: Math.round(rect.width), height: Math.round(rect.height) },
  };
}

export interface PreviewTargets {
  video(): HTMLVideoElement | null;
  canvas(): HTMLCanvasElement | null;
}

export function logPreviewEvent(targets: PreviewTargets, name: string, extra: Record<string, unknown> = {}): void {
  const video = targets.video();
  const canvas = targets.canvas();
  console.debug("[Sub:Burn:Preview]", name, { ...extra, video: videoState(video), canvas: canvasState(canvas) });
  const status = name.includes(":done") ? "done" : name.includes(":rejected") ? "rejected" : name.includes(":skip") ? "skipped" : undefined;
  reportFrontendEvent("Sub:Preview", name, {
    platform: isWindowsAgent() ? "windows" : undefined,
    status,
    capability: typeof extra.reason === "string" ? extra.reason : undefined,
    error_code: extra.blackFrame === true ? "PREVIEW_BLACK_FRAME" : undefined,
  });
}
