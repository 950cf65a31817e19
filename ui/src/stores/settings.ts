import { create } from "zustand";
import { persist } from "zustand/middleware";
import { persistOptions } from "../lib/persist";
import { DEFAULT_MODULE, resolveDefaultModule, type ModuleId } from "../lib/modules";
import type { ThemeChoice } from "../theme/theme";

export interface SettingsState {
  /** Mirrors the appearance choice; the appearance itself is read from the theme key. */
  theme: ThemeChoice;
  defaultModule: ModuleId;
}

export interface SettingsStore extends SettingsState {
  updateTheme(theme: ThemeChoice): void;
  updateDefaultModule(module: unknown): void;
}

export const SETTINGS_KEY = "tarnwick-settings";

export const useSettingsStore = create<SettingsStore>()(
  persist(
    (set) => ({
      theme: "system",
      defaultModule: DEFAULT_MODULE,
      updateTheme: (theme) => set({ theme }),
      updateDefaultModule: (module) => set({ defaultModule: resolveDefaultModule(module) }),
    }),
    persistOptions<SettingsStore, SettingsState>({
      name: SETTINGS_KEY,
      version: 2,
      partialize: (s) => ({ theme: s.theme, defaultModule: s.defaultModule }),
      merge: (persisted, current) =>
        persisted !== null && typeof persisted === "object" ? { ...current, ...(persisted as object) } : current,
      migrate: () => ({}),
    }),
  ),
);
