// How a queued file is shown: its kind and its duration.

import { isAudioFile, isSubtitleFile, isVideoFile } from "../../stores/aiSubtitles/tables";

export interface MediaFileInfo {
  path: string;
  duration_ms?: number;
  file_size: number;
}

export type FileKind = "video" | "audio" | "subtitle" | "other";

export function fileKind(path: string): FileKind {
  if (isVideoFile(path)) return "video";
  if (isAudioFile(path)) return "audio";
  if (isSubtitleFile(path)) return "subtitle";
  return "other";
}

const two = (n: number) => String(n).padStart(2, "0");

/** H:MM:SS from one hour on, else MM:SS; "--:--" when unknown. */
export function formatDurationMs(ms: number | undefined): string {
  if (ms === undefined || !Number.isFinite(ms)) return "--:--";
  const total = Math.floor(ms / 1000);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  // The task views' form (0:16, 1:05:09), so a file reads the same on every screen.
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

/** The entry moved from one index to another (the same list when they are equal). */
export function moveEntry<T>(list: readonly T[], from: number, to: number): T[] {
  const out = [...list];
  if (from === to || from < 0 || from >= list.length) return out;
  const [item] = out.splice(from, 1);
  out.splice(to, 0, item);
  return out;
}

/**
 * The reorder target for a pointer at `y` (content coordinates) over `count` rows of `rowHeight`:
 * the first row whose middle lies below the pointer, else the last row.
 */
export function reorderTarget(y: number, count: number, rowHeight: number): number {
  if (count <= 0) return 0;
  const first = Math.floor((y - rowHeight / 2) / rowHeight) + 1;
  return Math.min(Math.max(first, 0), count - 1);
}
