import type { NavigationStore } from "../stores/navigation";
import { SHORTCUT_MODULES } from "./modules";

type Navigation = Pick<NavigationStore, "setActiveModule" | "navigateToTaskCenter">;

/**
 * Command or Control with ",", "t" or a digit switches modules, also while a text field has the
 * focus. Returns whether the key was taken.
 */
export function handleShortcut(e: KeyboardEvent, nav: Navigation, modalOpen: boolean = isModalOpen()): boolean {
  if (!e.metaKey && !e.ctrlKey) return false;
  // A screen switched behind an open dialog would be hidden by it, and the dialog's work lost.
  if (modalOpen) return false;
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

/** Whether a modal dialog (task detail, video settings, a confirmation) is open on the page. */
export function isModalOpen(doc: Document = document): boolean {
  return doc.querySelector('[role="dialog"][data-state="open"], [role="alertdialog"][data-state="open"]') !== null;
}
