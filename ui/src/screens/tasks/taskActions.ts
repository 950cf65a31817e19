// The task views' cancel, delete, retry and refine again: a refusal from the back end says why in a toast,
// so a press never silently does nothing.

import type { TFunction } from "i18next";
import { refineAiSubtaskAgain, translateAiSubtaskRest } from "../../bridge/commands";
import { showToast } from "../../bridge/toast";
import { useAiSubtitlesStore } from "../../stores/aiSubtitles";

type Action = "retry" | "cancel" | "delete" | "refineAgain" | "translateRest";

const reasonOf = (e: unknown): string | undefined => (e instanceof Error && e.message !== "" ? e.message : typeof e === "string" && e !== "" ? e : undefined);

async function attempt(action: Action, run: () => Promise<void>, t: TFunction): Promise<boolean> {
  try {
    await run();
    return true;
  } catch (e) {
    showToast({ title: t(`common:taskActions.refused.${action}`), description: reasonOf(e) });
    return false;
  }
}

export const retrySubtaskWithNotice = (id: string, t: TFunction) => attempt("retry", () => useAiSubtitlesStore.getState().retrySubtask(id), t);
export const cancelGroupWithNotice = (id: string, t: TFunction) => attempt("cancel", () => useAiSubtitlesStore.getState().cancelTaskGroup(id), t);
export const deleteGroupWithNotice = (id: string, t: TFunction) => attempt("delete", () => useAiSubtitlesStore.getState().deleteTaskGroup(id), t);
// Refining again and translating the rest go through the back end's own commands; the list
// follows at once.
const commandWithNotice = (action: Action, command: (id: string) => Promise<unknown>) => (id: string, t: TFunction) =>
  attempt(
    action,
    async () => {
      await command(id);
      await useAiSubtitlesStore.getState().loadTaskGroups();
    },
    t,
  );
export const refineAgainWithNotice = commandWithNotice("refineAgain", refineAiSubtaskAgain);
export const translateRestWithNotice = commandWithNotice("translateRest", translateAiSubtaskRest);
