// The paused frame shown under the overlay. Webviews may hand back an all-black picture for a
// frame that is not decoded yet; such a frame is worse than none, so it is refused.

const PROBE = 24;

export type CaptureOutcome = { kind: "skip" } | { kind: "black" } | { kind: "frame"; url: string } | { kind: "failed"; error: unknown };

export function canCapture(video: HTMLVideoElement | null): video is HTMLVideoElement {
  return !!video && video.paused && video.videoWidth > 0 && video.videoHeight > 0 && !video.seeking && video.readyState >= 2;
}

/** Mean of the red, green and blue values of the frame scaled to at most 24 × 24 pixels. */
export function meanBrightness(source: CanvasImageSource, width: number, height: number): number {
  const scale = Math.min(1, PROBE / width, PROBE / height);
  const w = Math.max(1, Math.round(width * scale));
  const h = Math.max(1, Math.round(height * scale));
  const probe = document.createElement("canvas");
  probe.width = w;
  probe.height = h;
  const ctx = probe.getContext("2d", { willReadFrequently: true });
  if (!ctx) return 255;
  ctx.drawImage(source, 0, 0, w, h);
  const data = ctx.getImageData(0, 0, w, h).data;
  let sum = 0;
  for (let i = 0; i < data.length; i += 4) sum += data[i] + data[i + 1] + data[i + 2];
  return sum / ((data.length / 4) * 3);
}

export function captureStillFrame(video: HTMLVideoElement | null): CaptureOutcome {
  if (!canCapture(video)) return { kind: "skip" };
  try {
    const canvas = document.createElement("canvas");
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    const ctx = canvas.getContext("2d");
    if (!ctx) throw new Error("No 2D context");
    ctx.drawImage(video, 0, 0, canvas.width, canvas.height);
    if (meanBrightness(canvas, canvas.width, canvas.height) < 3) return { kind: "black" };
    return { kind: "frame", url: canvas.toDataURL("image/jpeg", 0.86) };
  } catch (error) {
    return { kind: "failed", error };
  }
}
