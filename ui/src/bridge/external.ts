import { invoke } from "../lib/shell";
import { isAllowedExternalUrl } from "../lib/links";
import type { ApiResponse } from "./commands";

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
