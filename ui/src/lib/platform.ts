export type Platform = "macos" | "windows" | "linux";

function platformText(): string {
  return typeof navigator === "undefined" ? "" : (navigator.platform || "").toLowerCase();
}

function userAgent(): string {
  return typeof navigator === "undefined" ? "" : (navigator.userAgent || "").toLowerCase();
}

/** macOS as the shortcut hints and the root's corner class see it. */
export function isMacPlatform(): boolean {
  return platformText().includes("mac") || userAgent().includes("macintosh");
}

/** The title bar's view: Windows first, since its user agent can name other systems too. */
export function detectPlatform(): Platform {
  if (platformText().includes("win") || userAgent().includes("windows")) return "windows";
  if (platformText().includes("mac")) return "macos";
  return "linux";
}
