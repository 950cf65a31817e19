import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Brush, Loader2 } from "lucide-react";
import { useVirtualizer } from "@tanstack/react-virtual";
import type { TaskGroupWithSubtasks } from "../../bridge/commands";
import { Button } from "../../components/ui/button";
import { ScrollArea } from "../../components/ui/scroll-area";
import { Tooltip, TooltipContent, TooltipTrigger } from "../../components/ui/tooltip";
import { cn } from "../../lib/cn";
import { normalizeModuleFunction, type TaskCenterFilter } from "../../lib/modules";
import { shownGroupStatus, useAiSubtitlesStore } from "../../stores/aiSubtitles";
import { useNavigationStore } from "../../stores/navigation";
import { useTaskDetail } from "../tasks/TaskGroupList";
import { ROW_HEIGHT, TaskListRow, isCompactWidth } from "../tasks/TaskListRow";
import { cancelGroupWithNotice, deleteGroupWithNotice } from "../tasks/taskActions";
import { sortGroupsNewestFirst } from "../tasks/taskFormat";
import { useElementWidth } from "../tasks/useElementWidth";

export const OVERSCAN = 5;
export const BOTTOM_SPACE = 96;
const FADE_AFTER = 5;

const SOURCE_OF: Record<Exclude<TaskCenterFilter, "all">, string> = {
  transcribe: "media",
  translate: "subtitle",
  burn: "subtitle_burn",
};

const TABS: { filter: TaskCenterFilter; labelKey: string }[] = [
  { filter: "all", labelKey: "taskCenter.filters.all" },
  { filter: "transcribe", labelKey: "nav.aiTranscribe" },
  { filter: "translate", labelKey: "nav.aiTranslate" },
  { filter: "burn", labelKey: "nav.subtitleBurn" },
];

export function countGroups(groups: readonly TaskGroupWithSubtasks[]): Record<TaskCenterFilter, number> {
  const counts = { all: groups.length, transcribe: 0, translate: 0, burn: 0 };
  for (const g of groups) {
    if (g.group.source_type === "media") counts.transcribe++;
    else if (g.group.source_type === "subtitle") counts.translate++;
    else if (g.group.source_type === "subtitle_burn") counts.burn++;
  }
  return counts;
}

export function filterGroups(groups: readonly TaskGroupWithSubtasks[], filter: TaskCenterFilter): TaskGroupWithSubtasks[] {
  if (filter === "all") return [...groups];
  return groups.filter((g) => g.group.source_type === SOURCE_OF[filter]);
}

// A failed or cancelled group with a step still waiting to run is not cleared from under it.
const isClearable = (g: TaskGroupWithSubtasks) => {
  const status = shownGroupStatus(g);
  return status === "failed" || status === "cancelled";
};

/** Deletes one after the other, newest first; a failure is logged and the next one goes on. */
export async function clearFailedGroups(groups: readonly TaskGroupWithSubtasks[]): Promise<void> {
  for (const g of groups.filter(isClearable)) {
    try {
      await useAiSubtitlesStore.getState().deleteTaskGroup(g.group.id);
    } catch (e) {
      console.error("Failed to delete AI task group:", e);
    }
  }
}

function useFilter(): [TaskCenterFilter, (f: TaskCenterFilter) => void] {
  const activeModule = useNavigationStore((s) => s.activeModule);
  const stored = useNavigationStore((s) => s.moduleFunctions["task-center"]);
  const [filter, setFilter] = useState<TaskCenterFilter>("all");
  useEffect(() => {
    if (activeModule === "task-center") setFilter(normalizeModuleFunction("task-center", stored) as TaskCenterFilter);
  }, [activeModule, stored]);
  const choose = (f: TaskCenterFilter) => {
    setFilter(f);
    useNavigationStore.getState().setActiveFunction("task-center", f);
  };
  return [filter, choose];
}

export function TaskCenterScreen() {
  const { t } = useTranslation("common");
  const taskGroups = useAiSubtitlesStore((s) => s.taskGroups);
  const isLoading = useAiSubtitlesStore((s) => s.isLoadingTasks);
  const [filter, setFilter] = useFilter();
  const sorted = useMemo(() => sortGroupsNewestFirst(taskGroups), [taskGroups]);
  const counts = useMemo(() => countGroups(taskGroups), [taskGroups]);
  const rows = useMemo(() => filterGroups(sorted, filter), [sorted, filter]);
  const canClear = rows.some(isClearable);
  const [clearing, setClearing] = useState(false);
  // The store logs a refused retry; the toast tells the user why.
  const { dialog, select } = useTaskDetail();

  useEffect(() => {
    useAiSubtitlesStore
      .getState()
      .ensureTaskGroupsLoaded()
      .catch((e) => console.error("Failed to load task groups:", e));
  }, []);

  const viewport = useRef<HTMLDivElement>(null);
  const [scrolled, setScrolled] = useState(false);
  const [headerRef, width] = useElementWidth<HTMLDivElement>();
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => viewport.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: OVERSCAN,
    getItemKey: (i) => rows[i].group.id,
  });

  useEffect(() => {
    const el = viewport.current;
    if (!el) return;
    const onScroll = () => setScrolled(el.scrollTop > FADE_AFTER);
    onScroll();
    el.addEventListener("scroll", onScroll, { passive: true });
    return () => el.removeEventListener("scroll", onScroll);
  }, []);

  const compact = isCompactWidth(width);
  const onClear = async () => {
    setClearing(true);
    try {
      await clearFailedGroups(rows);
    } finally {
      setClearing(false);
    }
  };

  let body;
  if (rows.length === 0 && isLoading) {
    body = (
      <div className="flex flex-1 items-center justify-center" data-testid="tasks-loading">
        <Loader2 className="size-6 animate-spin text-muted-foreground" />
      </div>
    );
  } else if (rows.length === 0) {
    body = (
      <div className="mx-auto mt-16 w-full max-w-[440px] rounded-xl border border-dashed px-6 py-10 text-center text-[13px] text-muted-foreground" data-testid="tasks-empty">
        {t("taskCenter.empty")}
      </div>
    );
  }

  return (
    <section className="mx-auto flex h-full w-full max-w-[1240px] flex-col px-6 pt-6" data-screen="task-center">
      <div className="flex items-center justify-between pb-4">
        <div className="flex items-center gap-8" role="tablist">
          {TABS.map((tab) => {
            const chosen = tab.filter === filter;
            return (
              <button
                key={tab.filter}
                type="button"
                role="tab"
                aria-selected={chosen}
                data-filter={tab.filter}
                onClick={() => setFilter(tab.filter)}
                className={cn(
                  "flex items-center gap-1.5 text-[13px] transition-colors",
                  chosen ? "font-semibold text-foreground" : "text-muted-foreground hover:text-foreground",
                )}
              >
                {t(tab.labelKey)}
                <span
                  data-testid="count"
                  className={cn("rounded-full px-1.5 text-[11px] leading-[18px]", chosen ? "bg-primary/10 text-primary" : "bg-muted text-muted-foreground")}
                >
                  {counts[tab.filter]}
                </span>
              </button>
            );
          })}
        </div>
        <Tooltip delayDuration={200}>
          <TooltipTrigger asChild>
            <Button variant="ghost" size="icon-sm" aria-label={t("actions.clearFailedTasks")} disabled={!canClear || clearing} onClick={() => void onClear()}>
              <Brush />
            </Button>
          </TooltipTrigger>
          <TooltipContent>{t("actions.clearFailedTasks")}</TooltipContent>
        </Tooltip>
      </div>
      {rows.length > 0 && (
        <div ref={headerRef} className="flex h-8 items-center border-b px-3 text-[12px] text-muted-foreground" data-testid="task-columns">
          <span className="flex-1">{t("taskCenter.columns.output")}</span>
          <span className="w-[200px] text-right">{t("taskCenter.columns.status")}</span>
        </div>
      )}
      {body}
      <ScrollArea
        viewportRef={viewport}
        className={cn("min-h-0 flex-1", rows.length === 0 && "hidden")}
        style={scrolled ? { maskImage: "linear-gradient(to bottom, transparent, black 24px)" } : undefined}
        data-testid="task-scroll"
        data-scrolled={scrolled || undefined}
      >
        <div className="relative w-full" style={{ height: virtualizer.getTotalSize() + BOTTOM_SPACE }}>
          {virtualizer.getVirtualItems().map((v) => {
            const item = rows[v.index];
            return (
              <div key={v.key} className="absolute left-0 w-full" style={{ top: v.start, height: ROW_HEIGHT }}>
                <TaskListRow
                  item={item}
                  isCompact={compact}
                  onSelect={() => select(item.group.id)}
                  onDelete={() => void deleteGroupWithNotice(item.group.id, t)}
                  onCancel={() => void cancelGroupWithNotice(item.group.id, t)}
                />
              </div>
            );
          })}
        </div>
      </ScrollArea>
      {dialog}
    </section>
  );
}
