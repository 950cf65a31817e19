// A screen's newest task groups of one source type, with the way into the task center.

import { useMemo } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../../components/ui/button";
import { cn } from "../../lib/cn";
import { useAiSubtitlesStore } from "../../stores/aiSubtitles";
import { useNavigationStore } from "../../stores/navigation";
import { TaskGroupList } from "./TaskGroupList";
import { sortGroupsNewestFirst } from "./taskFormat";

const RECENT_COUNT = 3;

export interface RecentTasksProps {
  /** The groups' `source_type`. */
  sourceType: string;
  /** The task center's filter that "View All" opens. */
  filter: string;
  emptyTitle: string;
  testId: string;
  /** The burn-in screen's larger heading and button. */
  large?: boolean;
  className?: string;
}

export function RecentTasks({ sourceType, filter, emptyTitle, testId, large = false, className }: RecentTasksProps) {
  const { t } = useTranslation("transcription");
  const groups = useAiSubtitlesStore((s) => s.taskGroups);
  const recent = useMemo(
    () => sortGroupsNewestFirst(groups.filter((g) => g.group.source_type === sourceType)).slice(0, RECENT_COUNT),
    [groups, sourceType],
  );
  return (
    <div className={cn("flex flex-col", className)} data-testid={testId}>
      <div className="flex items-center justify-between">
        <h2 className={cn("font-semibold", large ? "text-[14px]" : "text-[13px]")}>{t("workspace.sectionTitle.tasks")}</h2>
        <Button variant="ghost" size={large ? "sm" : "xs"} onClick={() => useNavigationStore.getState().navigateToTaskCenter(filter)}>
          {t("actions.viewAllTasks")}
        </Button>
      </div>
      <TaskGroupList items={recent} className="min-h-[148px]" emptyTitle={emptyTitle} />
    </div>
  );
}
