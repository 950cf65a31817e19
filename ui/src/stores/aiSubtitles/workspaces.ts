// The two AI subtitle workspaces: the files waiting in each and the option records of their forms,
// kept across restarts. Nothing here comes from the back end.

import { create } from "zustand";
import { persist, type PersistStorage } from "zustand/middleware";
import { safeJsonStorage } from "../../lib/persist";
import {
  STORAGE_KEY,
  STORAGE_VERSION,
  defaultPersistedOptions,
  mergeStoredOptions,
  pickPersisted,
  type PersistedOptions,
} from "./persistence";

export type WorkspaceKey = "transcribe" | "translate";

export interface WorkspaceFile {
  path: string;
  filename: string;
}

export function workspaceFile(path: string): WorkspaceFile {
  return { path, filename: path.split(/[/\\]/).pop() ?? path };
}

export interface AiWorkspacesState extends PersistedOptions {
  fileLists: Record<WorkspaceKey, WorkspaceFile[]>;
}

export interface AiWorkspacesStore extends AiWorkspacesState {
  addFiles(key: WorkspaceKey, files: WorkspaceFile[]): void;
  setFiles(key: WorkspaceKey, files: WorkspaceFile[]): void;
  clearFiles(key: WorkspaceKey): void;
  setTranscriptionModeOptions(patch: Partial<PersistedOptions["transcriptionModeOptions"]>): void;
  setTranscribeWithRefineOptions(patch: Partial<PersistedOptions["transcribeWithRefineOptions"]>): void;
  setTranslateOptions(patch: Partial<PersistedOptions["translateOptions"]>): void;
  setOutputDir(dir: string): void;
}

/** Skips the write while the seven fields are as last loaded or written, so unrelated changes write nothing. */
function unchangedSkippingStorage(): PersistStorage<PersistedOptions> & { remember(state: PersistedOptions): void } {
  const inner = safeJsonStorage<PersistedOptions>();
  let lastText: string | null = null;
  return {
    getItem: inner.getItem,
    removeItem: inner.removeItem,
    remember(state) {
      lastText = JSON.stringify({ state: pickPersisted(state), version: STORAGE_VERSION });
    },
    setItem(name, value) {
      const text = JSON.stringify(value);
      if (text === lastText) return;
      lastText = text;
      inner.setItem(name, value);
    },
  };
}

const optionsStorage = unchangedSkippingStorage();

export const useAiWorkspacesStore = create<AiWorkspacesStore>()(
  persist(
    (set, get) => ({
      ...defaultPersistedOptions(),
      fileLists: { transcribe: [], translate: [] },

      addFiles(key, files) {
        const before = get().fileLists[key];
        const known = new Set(before.map((f) => f.path));
        const added = files.filter((f) => !known.has(f.path));
        if (added.length === 0) return;
        set({ fileLists: { ...get().fileLists, [key]: [...before, ...added] } });
      },
      setFiles(key, files) {
        set({ fileLists: { ...get().fileLists, [key]: [...files] } });
      },
      clearFiles(key) {
        set({ fileLists: { ...get().fileLists, [key]: [] } });
      },

      setTranscriptionModeOptions(patch) {
        set({ transcriptionModeOptions: { ...get().transcriptionModeOptions, ...patch } });
      },
      setTranscribeWithRefineOptions(patch) {
        set({ transcribeWithRefineOptions: { ...get().transcribeWithRefineOptions, ...patch } });
      },
      setTranslateOptions(patch) {
        set({ translateOptions: { ...get().translateOptions, ...patch } });
      },
      setOutputDir(dir) {
        set({ outputDir: dir });
      },
    }),
    {
      name: STORAGE_KEY,
      version: STORAGE_VERSION,
      storage: optionsStorage,
      // Runs after a migrated record was written back: from here on only real changes write.
      onRehydrateStorage: () => (state) => {
        if (state) optionsStorage.remember(state);
      },
      partialize: (s) => pickPersisted(s),
      // Nothing stored (or unreadable text): the defaults stand as they are.
      merge: (persisted, current) => {
        if (persisted === undefined || persisted === null) return current;
        try {
          return { ...current, ...mergeStoredOptions(persisted) };
        } catch (e) {
          console.warn("[AI Subtitles] Stored options ignored:", e);
          return current;
        }
      },
      // Another version's state is dropped; the merge then derives everything from the defaults.
      migrate: () => ({}) as PersistedOptions,
    },
  ),
);
