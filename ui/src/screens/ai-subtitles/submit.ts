// Submitting a workspace's queued files, one group per file, in list order.

import type { TFunction } from "i18next";
import { showToast } from "../../bridge/toast";
import { useAiSubtitlesStore, useAiWorkspacesStore, type WorkspaceKey } from "../../stores/aiSubtitles";
import { FONT_UNAVAILABLE_CODE } from "../../stores/aiSubtitles/request";

export const SUBMISSION: Record<WorkspaceKey, { sourceType: "media" | "subtitle"; types: readonly string[] }> = {
  transcribe: { sourceType: "media", types: ["transcribe_with_refine"] },
  translate: { sourceType: "subtitle", types: ["translate"] },
};

const running = new Set<WorkspaceKey>();

export type SubmitOutcome = "done" | "failed" | "busy";

/**
 * Sends every file listed when it is called. A second call while one runs is ignored: it would
 * send the same files again, each a paid run. When all went out, only the sent entries leave the
 * list, so a file added meanwhile stays queued; after a failure the list stays whole.
 */
export async function submitWorkspace(key: WorkspaceKey, t: TFunction): Promise<SubmitOutcome> {
  if (running.has(key)) return "busy";
  running.add(key);
  try {
    const workspaces = useAiWorkspacesStore.getState;
    const files = workspaces().fileLists[key];
    const { sourceType, types } = SUBMISSION[key];
    for (const file of files) {
      try {
        await useAiSubtitlesStore.getState().createTaskGroup(file.path, sourceType, types);
      } catch (e) {
        console.error("[AiSubtitlesView] Failed to create task group:", e);
        const code = (e as { code?: unknown } | null)?.code;
        showToast({ title: t(code === FONT_UNAVAILABLE_CODE ? "subtitleBurn.errors.fontUnavailable" : "common:taskStatus.failed") });
        return "failed";
      }
    }
    const sent = new Set(files);
    workspaces().setFiles(key, workspaces().fileLists[key].filter((f) => !sent.has(f)));
    return "done";
  } finally {
    running.delete(key);
  }
}
