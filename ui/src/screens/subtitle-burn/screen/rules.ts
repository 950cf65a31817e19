// The burn-in screen's pure rules: file kinds, sorting dropped paths, the drop test, the slot
// label, the player's clock and the arrow keys' seek steps.

import { extensionOf, isVideoFile, VIDEO_EXTENSIONS } from "../../../bridge/files";

export const SUBTITLE_EXTENSIONS = ["srt", "vtt", "ass", "ssa"] as const;
export { VIDEO_EXTENSIONS };

export const isSubtitleFile = (path: string) => (SUBTITLE_EXTENSIONS as readonly string[]).includes(extensionOf(path));
export const isAssLikeFormat = (format: string) => format === "ass" || format === "ssa";

/** Of a list of paths, the last video and the last subtitle file; the rest is ignored. */
export function sortPaths(paths: readonly string[]): { video?: string; subtitle?: string } {
  const out: { video?: string; subtitle?: string } = {};
  for (const path of paths) {
    if (isVideoFile(path)) out.video = path;
    else if (isSubtitleFile(path)) out.subtitle = path;
  }
  return out;
}

export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

// Drop positions arrive in physical or logical pixels depending on the platform, so both count.
export function pointInside(rect: Rect, point: { x: number; y: number }, ratio: number | undefined): boolean {
  const inside = (x: number, y: number) => x >= rect.left && x <= rect.right && y >= rect.top && y <= rect.bottom;
  const r = ratio && Number.isFinite(ratio) && ratio > 0 ? ratio : 1;
  return inside(point.x, point.y) || inside(point.x / r, point.y / r);
}

/** A long name as a head that may be cut and a tail that always shows, so the extension stays readable. */
export function nameParts(name: string): { head: string; tail: string } {
  const chars = Array.from(name);
  if (chars.length <= 24) return { head: name, tail: "" };
  const tailLength = Math.min(18, Math.ceil(chars.length / 3));
  return { head: chars.slice(0, chars.length - tailLength).join(""), tail: chars.slice(-tailLength).join("") };
}

/** M:SS, or H:MM:SS from one hour on; "0:00" for anything but a positive finite number. */
export function formatClock(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds <= 0) return "0:00";
  const total = Math.floor(seconds);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}

/** Seconds moved by the n-th press of an arrow held or pressed in a row. */
export function seekStep(pressCount: number): number {
  if (pressCount >= 13) return 20;
  if (pressCount >= 6) return 10;
  return 5;
}

/** Filled share of a range in percent, for the slider styles. */
export function filledShare(value: number, min: number, max: number): number {
  if (!(max > min) || !Number.isFinite(value)) return 0;
  return Math.min(100, Math.max(0, ((value - min) / (max - min)) * 100));
}

const EDITABLE = new Set(["INPUT", "TEXTAREA", "SELECT", "BUTTON"]);

export function isEditableTarget(target: EventTarget | null): boolean {
  if (!target || !(target instanceof Element)) return false;
  if (EDITABLE.has(target.tagName)) return true;
  return target instanceof HTMLElement && (target.isContentEditable || target.closest("[contenteditable='true']") !== null);
}

// The cue reader's refusals the user can mend, each worded from its code; any other reads as
// unloadable, its English kept as the slot's detail.
const CUE_REFUSAL_REASONS = new Set(["SUBTITLE_NOT_UTF8", "SUBTITLE_TOO_LARGE"]);

/** The translation key of why a subtitle file's cues could not be loaded, from the refusal's code. */
export const cueRefusalReasonKey = (code: string | undefined): string =>
  `subtitleBurn.errors.reasons.${code !== undefined && CUE_REFUSAL_REASONS.has(code) ? code : "unreadable"}`;
