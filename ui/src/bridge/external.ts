import type { TFunction } from "i18next";
import { invoke } from "../lib/shell";
import { isAllowedExternalUrl } from "../lib/links";
import type { ApiResponse } from "./commands";
import { showToast } from "./toast";

/** Opens an allow-listed link in the desktop's browser or mail program; throws when refused. */
export async function openExternalUrl(url: string): Promise<void> {
  const trimmed = url.trim();
  if (!isAllowedExternalUrl(trimmed)) throw new Error("Unsupported external URL");
  const reply = await invoke<ApiResponse<unknown>>("open_external_url", { url: trimmed });
  if (!reply?.success) {
    const message = reply?.error?.message;
    throw new Error(message ? message : "Unable to open external URL");
  }
}

/** Opens a link from a button; a failure shows one toast naming the address. Never throws. */
export async function openLink(url: string, t: TFunction): Promise<boolean> {
  try {
    await openExternalUrl(url);
    return true;
  } catch (e) {
    console.error("Failed to open link:", e);
    showToast({
      title: t("common:error.openLinkFailedTitle"),
      description: t("common:error.openLinkFailed", { url: url.trim() }),
    });
    return false;
  }
}
