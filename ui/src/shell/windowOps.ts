// The title bar's window operations; each does nothing outside the desktop shell.

import { getCurrentWindow, isDesktopShell, type ShellWindow } from "../lib/shell";

function currentWindow(): ShellWindow | null {
  if (!isDesktopShell()) return null;
  try {
    return getCurrentWindow();
  } catch (e) {
    console.error("Failed to get current window:", e);
    return null;
  }
}

export async function minimizeWindow(): Promise<void> {
  const win = currentWindow();
  if (!win) return;
  try {
    await win.minimize();
  } catch (e) {
    console.error("Failed to minimize window:", e);
  }
}

export async function isWindowMaximized(): Promise<boolean> {
  const win = currentWindow();
  if (!win) return false;
  try {
    return await win.isMaximized();
  } catch (e) {
    console.error("Failed to check window state:", e);
    return false;
  }
}

/** Returns the new maximised state (false when a step fails). */
export async function toggleMaximizeWindow(): Promise<boolean> {
  const win = currentWindow();
  if (!win) return false;
  try {
    const now = await win.isMaximized();
    await (now ? win.unmaximize() : win.maximize());
    return !now;
  } catch (e) {
    console.error("Failed to maximize window:", e);
    return false;
  }
}

export async function closeWindow(): Promise<void> {
  const win = currentWindow();
  if (!win) return;
  try {
    await win.close();
  } catch (e) {
    console.error("Failed to close window:", e);
  }
}
