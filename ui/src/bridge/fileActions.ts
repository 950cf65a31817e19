import type { TFunction } from "i18next";
import { invoke } from "../lib/shell";
import type { ApiResponse } from "./commands";
import { showToast } from "./toast";

export type FileCommand = "open_file" | "reveal_item_in_dir";

const FILE_TOAST_MS = 3000;
const NOT_FOUND_HINTS = ["file_not_found", "not found", "no such file", "no such file or directory", "os error 2"];

function isNotFound(error: unknown): boolean {
  let text: string;
  if (error !== null && typeof error === "object") {
    const e = error as { code?: unknown; message?: unknown };
    if (e.code === "FILE_NOT_FOUND") return true;
    text = typeof e.message === "string" ? e.message : "";
  } else {
    text = String(error ?? "");
  }
  const lower = text.toLowerCase();
  return NOT_FOUND_HINTS.some((hint) => lower.includes(hint));
}

/** Opens a file or shows it in its folder; a failure shows one toast. Never throws. */
export async function runFileAction(command: FileCommand, path: string | null | undefined, t: TFunction): Promise<boolean> {
  if (!path) return false;
  let error: unknown;
  try {
    const reply = await invoke<ApiResponse<unknown>>(command, { path });
    if (reply?.success) return true;
    error = reply?.error ?? null;
  } catch (e) {
    error = e;
  }
  if (isNotFound(error)) {
    showToast({
      title: t("common:error.fileNotFoundTitle"),
      description: t("common:error.fileNotFound"),
      duration: FILE_TOAST_MS,
    });
  } else if (command === "open_file") {
    showToast({
      title: t("common:error.openFileFailedTitle"),
      description: t("common:error.openFileFailed"),
      duration: FILE_TOAST_MS,
    });
  } else {
    showToast({
      title: t("common:error.revealFileFailedTitle"),
      description: t("common:error.revealFileFailed"),
      duration: FILE_TOAST_MS,
    });
  }
  return false;
}

export const openFilePath = (path: string | null | undefined, t: TFunction) => runFileAction("open_file", path, t);
export const revealFilePath = (path: string | null | undefined, t: TFunction) =>
  runFileAction("reveal_item_in_dir", path, t);
