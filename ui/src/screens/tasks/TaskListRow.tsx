import { Fragment, memo, useState, type MouseEvent, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { FileText, Folder, List, Play, Square, Trash2 } from "lucide-react";
import { useShallow } from "zustand/react/shallow";
import type { TaskGroupWithSubtasks } from "../../bridge/commands";
import { openFilePath, revealFilePath } from "../../bridge/fileActions";
import { Button } from "../../components/ui/button";
import { Tooltip, TooltipContent, TooltipTrigger } from "../../components/ui/tooltip";
import { cn } from "../../lib/cn";
import { shownGroupStatus, useAiSubtitlesStore } from "../../stores/aiSubtitles";
import { GROUP_STATUS, QueuedClock, moduleIcon } from "./StatusIcons";
import {
  formatPhaseLabel,
  formatTaskTime,
  groupDisplayName,
  groupTime,
  isInterrupted,
  liveStatusPhase,
  phaseWithWait,
  primaryOutputPath,
  primaryTaskType,
  subtaskOutputs,
  subtaskWarning,
} from "./taskFormat";

export const ROW_HEIGHT = 48;
export const COMPACT_BELOW = 700;

export const isCompactWidth = (width: number) => width > 0 && width < COMPACT_BELOW;

export interface TaskListRowProps {
  item: TaskGroupWithSubtasks;
  isCompact?: boolean;
  onSelect: () => void;
  onDelete: () => void;
  onCancel: () => void;
}

function focusVisible(el: Element): boolean {
  try {
    return el.matches(":focus-visible");
  } catch {
    return true;
  }
}

function RowAction({ label, onPress, children }: { label: string; onPress: () => void; children: ReactNode }) {
  // The row opens the dialog on a click; an action must never reach it.
  const press = (e: MouseEvent) => {
    e.stopPropagation();
    onPress();
  };
  return (
    <Tooltip delayDuration={0}>
      <TooltipTrigger asChild>
        <Button variant="ghost" size="icon-xs" aria-label={label} onClick={press} onPointerDown={(e) => e.stopPropagation()}>
          {children}
        </Button>
      </TooltipTrigger>
      <TooltipContent>{label}</TooltipContent>
    </Tooltip>
  );
}

function TaskListRowImpl({ item, isCompact = false, onSelect, onDelete, onCancel: cancel }: TaskListRowProps) {
  const { t, i18n } = useTranslation("transcription");
  const [hovered, setHovered] = useState(false);
  const [focused, setFocused] = useState(false);
  // After a pointer press the row shows its status (what the action changed) until the
  // pointer comes back; keyboard focus keeps the actions in reach.
  const afterPress = (action: () => void) => () => {
    setHovered(false);
    action();
  };
  const onCancel = afterPress(cancel);
  // Only this group's runtimes: a progress event elsewhere leaves the row alone.
  const runtimes = useAiSubtitlesStore(useShallow((s) => item.subtasks.map((st) => s.subtaskRuntimes[st.id])));
  const { group, subtasks } = item;
  // A step still running or waiting keeps the row in progress, never a finished "Partial".
  const shown = shownGroupStatus(item);
  const status = GROUP_STATUS[shown] ?? GROUP_STATUS.queued;
  let StatusIcon = status.icon;
  const active = shown === "queued" || shown === "processing";
  const name = groupDisplayName(item);
  const ModuleIcon = moduleIcon(primaryTaskType(item));
  const outputPath = primaryOutputPath(item);
  const hasBurnIn = subtasks.some((s) => s.task_type === "burn_in");
  const hasBurnedVideo = subtasks.some((s) => subtaskOutputs(s).length > 0 && (s.output as { type?: unknown }).type === "subtitle_burn");
  const canOpen =
    (shown === "completed" || shown === "partial") && outputPath !== null && (subtasks.length === 1 || hasBurnedVideo);

  let statusText: string;
  const warned = shown === "completed" && subtasks.some((s) => subtaskWarning(s) !== null);
  if (shown === "processing") {
    const byId = Object.fromEntries(subtasks.map((s, i) => [s.id, runtimes[i]]));
    const phase = liveStatusPhase(item, byId);
    // A wait is told on the row too, beside the phase, so a silent service never looks like a
    // stuck task.
    const waiting = phase ? phaseWithWait(phase, t, (key) => i18n.exists(key)) : null;
    statusText = waiting ?? (phase ? formatPhaseLabel(phase, t) : t("common:taskStatus.processing"));
    // A wait is no work under way: the waiting clock, not the spinner.
    if (waiting !== null) StatusIcon = QueuedClock;
  } else if (shown === "cancelled" && subtasks.some(isInterrupted)) {
    // Stopped by the app closing: the user cancelled nothing.
    statusText = t("common:taskStatus.interrupted");
  } else if (warned) {
    statusText = t("taskDetail.completedWithWarnings");
  } else {
    statusText = t(status.label);
  }
  const time = !active && !isCompact ? `${formatTaskTime(groupTime(item))} ` : "";

  const actions: { key: string; node: ReactNode }[] = [];
  if (active) {
    actions.push({
      key: "cancel",
      node: (
        <RowAction label={t("common:taskActions.cancelTask")} onPress={onCancel}>
          <Square />
        </RowAction>
      ),
    });
  }
  if (canOpen) {
    actions.push({
      key: "open",
      node: (
        <RowAction label={t("actions.openFile")} onPress={afterPress(() => void openFilePath(outputPath, t))}>
          {hasBurnIn ? <Play data-icon="play" /> : <FileText data-icon="document" />}
        </RowAction>
      ),
    });
    actions.push({
      key: "reveal",
      node: (
        <RowAction label={t("actions.revealInFolder")} onPress={afterPress(() => void revealFilePath(outputPath, t))}>
          <Folder />
        </RowAction>
      ),
    });
  } else if (subtasks.length > 1) {
    actions.push({
      key: "details",
      node: (
        <RowAction label={t("actions.details")} onPress={onSelect}>
          <List />
        </RowAction>
      ),
    });
  }
  actions.push({
    key: "delete",
    node: (
      <RowAction label={t("common:actions.deleteTask")} onPress={onDelete}>
        <Trash2 />
      </RowAction>
    ),
  });

  const showActions = hovered || focused;
  return (
    <div
      role="button"
      tabIndex={0}
      data-testid="task-row"
      data-group-id={group.id}
      onClick={onSelect}
      onKeyDown={(e) => {
        if (e.target === e.currentTarget && (e.key === "Enter" || e.key === " ")) {
          e.preventDefault();
          onSelect();
        }
      }}
      onMouseEnter={() => setHovered(true)}
      onMouseLeave={() => setHovered(false)}
      onFocus={(e) => setFocused(focusVisible(e.target))}
      onBlur={(e) => {
        if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setFocused(false);
      }}
      className="flex h-12 w-full cursor-pointer items-center rounded-lg px-3 text-[13px] hover:bg-foreground/[0.03] focus-visible:outline-2 focus-visible:outline-primary/40"
    >
      <div className="flex min-w-0 flex-1 items-center gap-2.5">
        <span className="flex size-7 shrink-0 items-center justify-center rounded-md bg-white text-muted-foreground dark:bg-muted shadow-sm ring-1 ring-border/60">
          <ModuleIcon className="size-3.5" />
        </span>
        <span className="truncate font-medium" title={name} data-testid="task-name">
          {name}
        </span>
      </div>
      <div className="relative flex h-full min-w-[200px] shrink-0 items-center justify-end pl-3">
        <div className={cn("flex min-w-0 items-center gap-1.5", warned ? "text-warning-text" : status.tint, showActions && "invisible")} data-testid="task-status">
          {active && <StatusIcon className={cn("size-3.5 shrink-0", StatusIcon !== QueuedClock && shown === "processing" && "animate-spin")} />}
          <span className="whitespace-nowrap">
            {time && <span className="text-muted-foreground">{time}</span>}
            {statusText}
          </span>
        </div>
        {showActions && (
          <div className="absolute inset-y-0 right-0 flex items-center gap-1" data-testid="task-actions">
            {actions.map((a, i) => (
              <Fragment key={a.key}>
                {i > 0 && <span className="h-3.5 w-px bg-border" aria-hidden />}
                {a.node}
              </Fragment>
            ))}
          </div>
        )}
      </div>
    </div>
  );
}

export const TaskListRow = memo(TaskListRowImpl);
