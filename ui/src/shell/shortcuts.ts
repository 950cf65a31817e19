import type { NavigationStore } from "../stores/navigation";
import { SHORTCUT_MODULES } from "./modules";

type Navigation = Pick<NavigationStore, "setActiveModule" | "navigateToTaskCenter">;

/**
 * Command or Control with ",", "t" or a digit switches modules, also while a text field has the
 * focus. Returns whether the key was taken.
 */
export function handleShortcut(e: KeyboardEvent, nav: Navigation): boolean {
  if (!e.metaKey && !e.ctrlKey) return false;
  if (e.key === ",") {
    e.preventDefault();
    nav.setActiveModule("settings");
    return true;
  }
  if (e.key.toLowerCase() === "t") {
    e.preventDefault();
    nav.navigateToTaskCenter("all");
    return true;
  }
  if (/^[1-9]$/.test(e.key)) {
    const module = SHORTCUT_MODULES[Number(e.key) - 1];
    if (!module) return false;
    e.preventDefault();
    if (module === "task-center") nav.navigateToTaskCenter("all");
    else nav.setActiveModule(module);
    return true;
  }
  return false;
}
