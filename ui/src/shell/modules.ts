import { Captions, LayoutList, Languages, Mic, Settings, type LucideIcon } from "lucide-react";
import type { ModuleId } from "../lib/modules";
import { isMacPlatform } from "../lib/platform";

export interface ModuleEntry {
  id: ModuleId;
  labelKey: string;
  icon: LucideIcon;
}

export const WORKSPACE_MODULES: readonly ModuleEntry[] = [
  { id: "ai-transcribe", labelKey: "nav.aiTranscribe", icon: Mic },
  { id: "ai-translate", labelKey: "nav.aiTranslate", icon: Languages },
  { id: "subtitle-burn", labelKey: "nav.subtitleBurn", icon: Captions },
];

export const TASK_CENTER_ENTRY: ModuleEntry = { id: "task-center", labelKey: "nav.taskCenter", icon: LayoutList };
export const SETTINGS_ENTRY: ModuleEntry = { id: "settings", labelKey: "nav.settings", icon: Settings };

export const SHORTCUT_MODULES: readonly ModuleId[] = [...WORKSPACE_MODULES.map((m) => m.id), "task-center"];

export const MODULE_LABEL_KEYS: Record<ModuleId, string> = {
  "ai-transcribe": "nav.aiTranscribe",
  "ai-translate": "nav.aiTranslate",
  "subtitle-burn": "nav.subtitleBurn",
  "task-center": "nav.taskCenter",
  settings: "nav.settings",
};

export function shortcutKey(module: ModuleId): string | null {
  if (module === "settings") return ",";
  const at = SHORTCUT_MODULES.indexOf(module);
  return at >= 0 && at < 9 ? String(at + 1) : null;
}

export function shortcutHint(module: ModuleId, mac = isMacPlatform()): string | null {
  const key = shortcutKey(module);
  if (key === null) return null;
  return mac ? `⌘${key}` : `Ctrl+${key}`;
}

/** Badge text of the task center button; null hides the badge. */
export function badgeText(count: number): string | null {
  if (!(count > 0)) return null;
  return count > 99 ? "99+" : String(count);
}
