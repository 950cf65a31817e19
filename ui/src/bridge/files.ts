// Extension lists and path helpers shared by the screens.

export const VIDEO_EXTENSIONS = ["mp4", "mkv", "mov", "webm", "flv", "ts", "m4v", "mts", "m2ts", "mpg", "mpeg", "vob"] as const;
export const AUDIO_EXTENSIONS = ["mp3", "wav", "m4a", "flac", "aac", "ogg"] as const;
export const MEDIA_EXTENSIONS = [...VIDEO_EXTENSIONS, ...AUDIO_EXTENSIONS] as const;

/** The text after the last dot of the path, in lower case ("" without a dot). */
export function extensionOf(path: string): string {
  const dot = path.lastIndexOf(".");
  return dot < 0 ? "" : path.slice(dot + 1).toLowerCase();
}

export function isVideoFile(path: string): boolean {
  return (VIDEO_EXTENSIONS as readonly string[]).includes(extensionOf(path));
}

export function isAudioFile(path: string): boolean {
  return (AUDIO_EXTENSIONS as readonly string[]).includes(extensionOf(path));
}

export function isMediaFile(path: string): boolean {
  return isVideoFile(path) || isAudioFile(path);
}

export function getFileName(path: string | null | undefined): string {
  if (!path) return "";
  const parts = path.split(/[/\\]/);
  const last = parts[parts.length - 1];
  return last === "" ? path : last;
}

export function getFolderName(path: string | null | undefined): string {
  if (!path) return "";
  const trimmed = path.replace(/[/\\]+$/, "");
  if (trimmed === "") return path;
  const parts = trimmed.split(/[/\\]/);
  return parts[parts.length - 1];
}
