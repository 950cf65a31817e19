// The task list of AI subtitle work: the groups as the back end last listed them, the operations
// that change them there, and the live phase record of every running subtask. A cache of the
// back end's state; the workspaces' files and forms are in `workspaces.ts`.

import { create } from "zustand";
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
import { isDesktopShell } from "../../lib/shell";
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
import { useAiWorkspacesStore } from "./workspaces";

export { useAiWorkspacesStore, workspaceFile, type WorkspaceFile, type WorkspaceKey } from "./workspaces";

export interface AiSubtitlesState {
  taskGroups: TaskGroupWithSubtasks[];
  isLoadingTasks: boolean;
  hasLoadedTaskGroups: boolean;
  subtaskRuntimes: Record<string, SubtaskRuntime>;
}

export interface AiSubtitlesStore extends AiSubtitlesState {
  loadTaskGroups(silent?: boolean): Promise<void>;
  /** A silent reload; calls while one runs make one more after it, which then shows them. */
  refreshTaskGroups(): void;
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
  initSubtaskRuntime(subtaskId: string, type: string, planned?: readonly string[] | null): void;
  updateSubtaskPhase(subtaskId: string, update: PhaseUpdate): void;
  markSubtaskPhasesCompleted(subtaskId: string): void;
  markSubtaskPhasesFailed(subtaskId: string): void;
  markSubtaskPhasesCancelled(subtaskId: string): void;
  /** Forgets what an earlier run showed: the next run's card ticks only what it runs. */
  dropSubtaskRuntime(subtaskId: string): void;
  appendStreamChunk(subtaskId: string, chunk: { type: unknown; content: unknown; metadata: unknown }): void;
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

export const useAiSubtitlesStore = create<AiSubtitlesStore>()((set, get) => {
  // Overlapping reloads may answer out of order: only a reply newer than the last one applied
  // counts, and groups deleted here stay gone even when an older list still holds them.
  let requestSeq = 0;
  let appliedSeq = 0;
  const deletedGroups = new Set<string>();
  // The scheduler has no timer: work queued before this page loaded (a restart, a reloaded page)
  // waits until someone asks for a pass, so the first list this page reads asks for one.
  let schedulerKicked = false;
  const kickScheduler = () => {
    if (schedulerKicked) return;
    schedulerKicked = true;
    startAiScheduler().catch((e) => console.log("[AI Subtitles] No more pending tasks or error:", e));
  };
  // Lifecycle events come in bursts (a queue whose subtasks fail at once sends four per subtask),
  // and each asks for the whole list: one silent read is in flight at a time.
  let refreshing = false;
  let refreshAgain = false;

  return {
    taskGroups: [],
    isLoadingTasks: false,
    hasLoadedTaskGroups: false,
    subtaskRuntimes: {},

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

    refreshTaskGroups() {
      if (refreshing) {
        refreshAgain = true;
        return;
      }
      refreshing = true;
      void get()
        .loadTaskGroups(true)
        .finally(() => {
          refreshing = false;
          if (refreshAgain) {
            refreshAgain = false;
            get().refreshTaskGroups();
          }
        });
    },

    async ensureTaskGroupsLoaded() {
      const s = get();
      if (s.hasLoadedTaskGroups || s.isLoadingTasks) return;
      await get().loadTaskGroups();
    },

    async createTaskGroup(sourcePath, sourceType, types, extra = {}) {
      const s = useAiWorkspacesStore.getState();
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

    initSubtaskRuntime(subtaskId, type, planned) {
      set({ subtaskRuntimes: { ...get().subtaskRuntimes, [subtaskId]: newRuntime(subtaskId, type, planned) } });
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
    dropSubtaskRuntime(subtaskId) {
      const runtimes = get().subtaskRuntimes;
      if (!(subtaskId in runtimes)) return;
      const { [subtaskId]: _dropped, ...rest } = runtimes;
      set({ subtaskRuntimes: rest });
    },
    appendStreamChunk(subtaskId, chunk) {
      set(withRuntime(subtaskId, (r) => appendChunk(r, chunk)));
    },
  };
});

/**
 * A group's status as the page shows it: a group with a step still running or waiting is in
 * progress, whatever its finished steps make of it ("partial" counts only what ended).
 */
export function shownGroupStatus(item: TaskGroupWithSubtasks): string {
  if (item.subtasks.some((s) => s.status === "processing")) return "processing";
  if (item.group.status !== "processing" && item.subtasks.some((s) => s.status === "pending")) return "queued";
  return item.group.status;
}

/** Groups that still hold the scheduler's attention: the shell's badge. */
export const selectActiveTaskCount = (s: AiSubtitlesState) =>
  s.taskGroups.reduce((n, g) => {
    const status = shownGroupStatus(g);
    return status === "queued" || status === "processing" ? n + 1 : n;
  }, 0);

