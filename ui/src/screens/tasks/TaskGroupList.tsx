import { Suspense, useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Loader2 } from "lucide-react";
import type { TaskGroupWithSubtasks } from "../../bridge/commands";
import { afterFirstPaint } from "../../lib/afterFirstPaint";
import { cn } from "../../lib/cn";
import { lazyPart } from "../../lib/lazyPart";
import { useAiSubtitlesStore } from "../../stores/aiSubtitles";
import { cancelGroupWithNotice, deleteGroupWithNotice, retrySubtaskWithNotice } from "./taskActions";
import { TaskListRow, isCompactWidth } from "./TaskListRow";
import { useElementWidth } from "./useElementWidth";

// The detail dialog loads after the first paint; no start opens it.
const TaskDetailDialog = lazyPart(() => import("./TaskDetailDialog").then((m) => m.TaskDetailDialog));

/** A workspace's short list of recent groups, with the detail dialog. */
export function TaskGroupList({ items, className, emptyTitle }: { items: TaskGroupWithSubtasks[]; className?: string; emptyTitle: string }) {
  const { t } = useTranslation("transcription");
  const isLoading = useAiSubtitlesStore((s) => s.isLoadingTasks);
  const { dialog, select } = useTaskDetail();
  const [ref, width] = useElementWidth<HTMLDivElement>();
  let body;
  if (items.length === 0 && isLoading) {
    body = (
      <div className="flex justify-center py-6" data-testid="tasks-loading">
        <Loader2 className="size-5 animate-spin text-muted-foreground" />
      </div>
    );
  } else if (items.length === 0) {
    body = <p className="py-6 text-center text-[13px] text-muted-foreground">{emptyTitle}</p>;
  } else {
    body = (
      <div className="flex flex-col gap-0.5">
        {items.map((item) => (
          <TaskListRow
            key={item.group.id}
            item={item}
            isCompact={isCompactWidth(width)}
            onSelect={() => select(item.group.id)}
            onDelete={() => void deleteGroupWithNotice(item.group.id, t)}
            onCancel={() => void cancelGroupWithNotice(item.group.id, t)}
          />
        ))}
      </div>
    );
  }
  return (
    <div ref={ref} className={cn("w-full", className)}>
      {body}
      {dialog}
    </div>
  );
}

/** The selected group, looked up in the store's whole list on every change, and its dialog. */
export function useTaskDetail(onRetry?: (subtaskId: string) => Promise<boolean>) {
  const { t } = useTranslation("transcription");
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [open, setOpen] = useState(false);
  const selectedItem = useAiSubtitlesStore((s) => (selectedId === null ? null : (s.taskGroups.find((g) => g.group.id === selectedId) ?? null)));
  const select = useCallback((id: string) => {
    setSelectedId(id);
    setOpen(true);
  }, []);
  // Once opened the dialog stays mounted, so that it can animate its closing.
  const [mounted, setMounted] = useState(false);
  if (open && !mounted) setMounted(true);
  useEffect(() => afterFirstPaint(() => void TaskDetailDialog.preload()), []);
  const retry = onRetry ?? ((id: string) => retrySubtaskWithNotice(id, t));
  const dialog = mounted ? (
    <Suspense fallback={null}>
      <TaskDetailDialog
        open={open && selectedItem !== null}
        onOpenChange={(next) => {
          setOpen(next);
          if (!next) setSelectedId(null);
        }}
        item={selectedItem}
        onRetry={retry}
      />
    </Suspense>
  ) : null;
  return { selectedItem, dialog, select };
}
