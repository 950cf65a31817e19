import { create } from "zustand";
import { persist } from "zustand/middleware";
import { persistOptions } from "../lib/persist";
import {
  ALL_MODULES,
  DEFAULT_MODULE,
  defaultFunction,
  defaultModuleFunctions,
  normalizeModuleFunction,
  normalizeModuleId,
  type ModuleFunction,
  type ModuleId,
} from "../lib/modules";

export interface NavigationState {
  activeModule: ModuleId;
  moduleFunctions: Record<ModuleId, ModuleFunction>;
}

export interface NavigationStore extends NavigationState {
  setActiveModule(module: unknown): void;
  setActiveFunction(module: unknown, fn: unknown): void;
  getActiveFunction(module: unknown): ModuleFunction;
  navigateToTaskCenter(filter?: unknown): void;
  navigateToSettings(tab?: unknown): void;
}

export const NAVIGATION_KEY = "navigation-state";

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

export function mergeNavigation(persisted: unknown, current: NavigationStore): NavigationStore {
  if (!isRecord(persisted) || typeof persisted.activeModule !== "string" || !isRecord(persisted.moduleFunctions)) {
    return current;
  }
  const stored = persisted.moduleFunctions;
  const moduleFunctions = defaultModuleFunctions();
  for (const m of ALL_MODULES) {
    if (typeof stored[m] === "string") moduleFunctions[m] = normalizeModuleFunction(m, stored[m]);
  }
  return { ...current, activeModule: normalizeModuleId(persisted.activeModule), moduleFunctions };
}

export const useNavigationStore = create<NavigationStore>()(
  persist(
    (set, get) => ({
      activeModule: DEFAULT_MODULE,
      moduleFunctions: defaultModuleFunctions(),
      setActiveModule(module) {
        const id = normalizeModuleId(module);
        if (id === "settings") {
          set({ activeModule: id, moduleFunctions: { ...get().moduleFunctions, settings: "general" } });
        } else {
          set({ activeModule: id });
        }
      },
      setActiveFunction(module, fn) {
        const id = normalizeModuleId(module);
        set({ moduleFunctions: { ...get().moduleFunctions, [id]: normalizeModuleFunction(id, fn) } });
      },
      getActiveFunction(module) {
        const id = normalizeModuleId(module);
        return get().moduleFunctions[id] || defaultFunction(id);
      },
      navigateToTaskCenter(filter = "all") {
        set({
          activeModule: "task-center",
          moduleFunctions: { ...get().moduleFunctions, "task-center": normalizeModuleFunction("task-center", filter) },
        });
      },
      navigateToSettings(tab = "general") {
        set({
          activeModule: "settings",
          moduleFunctions: { ...get().moduleFunctions, settings: normalizeModuleFunction("settings", tab) },
        });
      },
    }),
    persistOptions<NavigationStore, NavigationState>({
      name: NAVIGATION_KEY,
      version: 2,
      partialize: (s) => ({ activeModule: s.activeModule, moduleFunctions: s.moduleFunctions }),
      merge: mergeNavigation,
      // Older records are dropped: the defaults apply and are written back.
      migrate: () => ({}),
    }),
  ),
);
