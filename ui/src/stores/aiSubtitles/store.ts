// The one store of AI subtitle work: the groups as the back end last listed them, the workspaces'
// files, the persisted option records and the live phase record of every running subtask.

import { create } from "zustand";
import { persist, type PersistStorage } from "zustand/middleware";
import {
  cancelAiTaskGroup,
  createAiTaskGroup,
  deleteAiTaskGroup,
  listAiTaskGroups,
  probeMedia,
  retryAiSubtask,
  startAiScheduler,
  type CreateTaskGroupRequest,
  type TaskGroupWithSubtasks,
} from "../../bridge/commands";
import { initI18n } from "../../i18n";
import { burnInSources } from "../burnSettings/store";
import { safeJsonStorage } from "../../lib/persist";
import { isDesktopShell } from "../../lib/shell";
import {

  STORAGE_KEY,
  STORAGE_VERSION,
  defaultPersistedOptions,
  mergeStoredOptions,
  pickPersisted,
  type PersistedOptions,
} from "./persistence";
import {
  buildSubtaskEntries,
  groupOutputDir,
  type CreateExtra,
  type SourceType,
} from "./request";
import {
  appendChunk,
  applyPhaseUpdate,
  completeAll,
  failRunning,
  newRuntime,
  skipUnfinished,
  type PhaseUpdate,
  type SubtaskRuntime,
} from "./runtimes";
import type { PhaseListOptions } from "./tables";

export type WorkspaceKey = "transcribe" | "translate";

export interface WorkspaceFile {
  path: string;
  filename: string;
}

export function workspaceFile(path: string): WorkspaceFile {
  return { path, filename: path.split(/[/\\]/).pop() ?? path };
}

export interface AiSubtitlesState extends PersistedOptions {
  fileLists: Record<WorkspaceKey, WorkspaceFile[]>;
  taskGroups: TaskGroupWithSubtasks[];
  isLoadingTasks: boolean;
  hasLoadedTaskGroups: boolean;
  subtaskRuntimes: Record<string, SubtaskRuntime>;
}

export interface AiSubtitlesStore extends AiSubtitlesState {
  addFiles(key: WorkspaceKey, files: WorkspaceFile[]): void;
  setFiles(key: WorkspaceKey, files: WorkspaceFile[]): void;
  clearFiles(key: WorkspaceKey): void;
  loadTaskGroups(silent?: boolean): Promise<void>;
  ensureTaskGroupsLoaded(): Promise<void>;
  createTaskGroup(
    sourcePath: string,
    sourceType: SourceType,
    types: readonly string[],
    extra?: CreateExtra,
  ): Promise<TaskGroupWithSubtasks>;
  deleteTaskGroup(groupId: string): Promise<void>;
  cancelTaskGroup(groupId: string): Promise<void>;
  retrySubtask(subtaskId: string): Promise<void>;
  setTranscriptionModeOptions(patch: Partial<PersistedOptions["transcriptionModeOptions"]>): void;
  setTranscribeWithRefineOptions(patch: Partial<PersistedOptions["transcribeWithRefineOptions"]>): void;
  setTranslateOptions(patch: Partial<PersistedOptions["translateOptions"]>): void;
  setOutputDir(dir: string): void;
  initSubtaskRuntime(subtaskId: string, type: string, options?: PhaseListOptions | null): void;
  updateSubtaskPhase(subtaskId: string, update: PhaseUpdate): void;
  markSubtaskPhasesCompleted(subtaskId: string): void;
  markSubtaskPhasesFailed(subtaskId: string): void;
  markSubtaskPhasesCancelled(subtaskId: string): void;
  appendStreamChunk(subtaskId: string, chunk: { type: unknown; content: unknown; metadata: unknown }): void;
}

// Overlapping reloads may answer out of order: only a reply newer than the last one applied
// counts, and groups deleted here stay gone even when an older list still holds them.
let requestSeq = 0;
let appliedSeq = 0;
const deletedGroups = new Set<string>();
// The scheduler has no timer: work queued before this page loaded (a restart, a reloaded page)
// waits until someone asks for a pass, so the first list this page reads asks for one.
let schedulerKicked = false;

function kickScheduler(): void {
  if (schedulerKicked) return;
  schedulerKicked = true;
  startAiScheduler().catch((e) => console.log("[AI Subtitles] No more pending tasks or error:", e));
}

/** Skips the write while the seven fields are as last loaded or written, so progress events write nothing. */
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

function logError(prefix: string, error: unknown): void {
  console.error(prefix, error);
}

const withRuntime =
  (subtaskId: string, change: (r: SubtaskRuntime) => SubtaskRuntime) =>
  (s: AiSubtitlesState): Partial<AiSubtitlesState> => {
    const runtime = s.subtaskRuntimes[subtaskId];
    return runtime ? { subtaskRuntimes: { ...s.subtaskRuntimes, [subtaskId]: change(runtime) } } : {};
  };

const optionsStorage = unchangedSkippingStorage();

export const useAiSubtitlesStore = create<AiSubtitlesStore>()(
  persist(
    (set, get) => ({
      ...defaultPersistedOptions(),
      fileLists: { transcribe: [], translate: [] },
      taskGroups: [],
      isLoadingTasks: false,
      hasLoadedTaskGroups: false,
      subtaskRuntimes: {},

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

      async loadTaskGroups(silent = false) {
        if (!isDesktopShell()) {
          set({ hasLoadedTaskGroups: true, isLoadingTasks: false });
          return;
        }
        if (!silent) set({ isLoadingTasks: true });
        const seq = ++requestSeq;
        try {
          const groups = await listAiTaskGroups();
          if (seq > appliedSeq) {
            appliedSeq = seq;
            const kept = deletedGroups.size ? groups.filter((g) => !deletedGroups.has(g.group.id)) : groups;
            set({ taskGroups: kept, hasLoadedTaskGroups: true });
            kickScheduler();
          }
        } catch (e) {
          logError("Failed to load task groups:", e);
        } finally {
          if (!silent) set({ isLoadingTasks: false });
        }
      },

      async ensureTaskGroupsLoaded() {
        const s = get();
        if (s.hasLoadedTaskGroups || s.isLoadingTasks) return;
        await get().loadTaskGroups();
      },

      async createTaskGroup(sourcePath, sourceType, types, extra = {}) {
        const s = get();
        // A font failure ends the creation here, before any command and without the creation log.
        const subtasks = await buildSubtaskEntries(sourcePath, sourceType, types, extra, { ...s, uiLanguage: initI18n().language ?? "" }, burnInSources);
        const req: CreateTaskGroupRequest = { source_file: sourcePath, source_type: sourceType, subtasks };
        if (sourceType !== "subtitle") {
          try {
            const probe = await probeMedia(sourcePath);
            if ((probe.duration ?? 0) !== 0 || (probe.file_size ?? 0) !== 0) {
              req.metadata = { duration: probe.duration, file_size: probe.file_size };
            }
          } catch (e) {
            console.warn("Failed to probe media file:", e);
          }
        }
        const outputDir = groupOutputDir(sourceType, extra, s.outputDir);
        if (outputDir !== undefined) req.output_dir = outputDir;
        try {
          const created = await createAiTaskGroup(req);
          // The pass asked for below also serves the first list.
          schedulerKicked = true;
          await get().loadTaskGroups();
          await startAiScheduler();
          return created;
        } catch (e) {
          logError("Failed to create task group:", e);
          throw e;
        }
      },

      async deleteTaskGroup(groupId) {
        try {
          await deleteAiTaskGroup(groupId);
        } catch (e) {
          logError("Failed to delete task group:", e);
          throw e;
        }
        deletedGroups.add(groupId);
        set({ taskGroups: get().taskGroups.filter((g) => g.group.id !== groupId) });
      },
      async cancelTaskGroup(groupId) {
        try {
          await cancelAiTaskGroup(groupId);
        } catch (e) {
          logError("Failed to cancel task group:", e);
          throw e;
        }
        await get().loadTaskGroups();
      },
      async retrySubtask(subtaskId) {
        try {
          await retryAiSubtask(subtaskId);
        } catch (e) {
          logError("Failed to retry subtask:", e);
          throw e;
        }
        await get().loadTaskGroups();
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

      initSubtaskRuntime(subtaskId, type, options) {
        set({ subtaskRuntimes: { ...get().subtaskRuntimes, [subtaskId]: newRuntime(subtaskId, type, options) } });
      },
      updateSubtaskPhase(subtaskId, update) {
        const runtimes = get().subtaskRuntimes;
        set({ subtaskRuntimes: { ...runtimes, [subtaskId]: applyPhaseUpdate(runtimes[subtaskId], subtaskId, update) } });
      },
      markSubtaskPhasesCompleted(subtaskId) {
        set(withRuntime(subtaskId, completeAll));
      },
      markSubtaskPhasesFailed(subtaskId) {
        set(withRuntime(subtaskId, failRunning));
      },
      markSubtaskPhasesCancelled(subtaskId) {
        set(withRuntime(subtaskId, skipUnfinished));
      },
      appendStreamChunk(subtaskId, chunk) {
        set(withRuntime(subtaskId, (r) => appendChunk(r, chunk)));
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

/** Groups that still hold the scheduler's attention: the shell's badge. */
export const selectActiveTaskCount = (s: AiSubtitlesState) =>
  s.taskGroups.reduce((n, g) => (g.group.status === "queued" || g.group.status === "processing" ? n + 1 : n), 0);

