import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { AlertTriangle, Check, ChevronDown, Clock, FileText, Folder, HardDrive, Languages, Loader2, Play, RefreshCw, SkipForward, Sparkles, X, type LucideIcon } from "lucide-react";
import type { SubTask, TaskGroupWithSubtasks } from "../../bridge/commands";
import { openFilePath, revealFilePath } from "../../bridge/fileActions";
import { Button } from "../../components/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from "../../components/ui/dialog";
import { Tooltip, TooltipContent, TooltipTrigger } from "../../components/ui/tooltip";
import { cn } from "../../lib/cn";
import { useAiSubtitlesStore, type PhaseEntry, type SubtaskRuntime } from "../../stores/aiSubtitles";
import { SUBTASK_STATUS, moduleIcon } from "./StatusIcons";
import {
  SERVICE_NAMES,
  SUBTASK_TYPE_LABELS,
  baseName,
  canRefineAgain,
  canTranslateRest,
  compoundExtension,
  detailOrder,
  formatDuration,
  formatFileSize,
  formatTaskTime,
  isInterrupted,
  keyToFix,
  middleTruncate,
  offeredRetry,
  phaseListLabel,
  primaryTaskType,
  rerunOnRefinedChain,
  retryHeldUntil,
  runningMessage,
  runtimeFromSubtask,
  serviceErrorText,
  quotaResetText,
  skipBlocker,
  subtaskErrorDetail,
  subtaskErrorKey,
  subtaskOutputs,
  subtaskWarning,
  waitsForGeminiCooldown,
  warningKeyToFix,
  warningSentences,
  withServicePhases,
  withWarningPhases,
} from "./taskFormat";
import { openServiceKey } from "../settings/keyFocus";
import { useGeminiCooldownEnd } from "./geminiCooldown";
import { refineAgainWithNotice, translateRestWithNotice } from "./taskActions";
import { useNavigationStore } from "../../stores/navigation";

const PHASE_BADGES: Record<PhaseEntry["status"], { icon: LucideIcon | null; badge: string; text: string }> = {
  completed: { icon: Check, badge: "bg-success/15 text-success-text", text: "text-muted-foreground" },
  processing: { icon: Loader2, badge: "bg-primary/15 text-primary", text: "text-foreground" },
  pending: { icon: null, badge: "ring-1 ring-border", text: "text-muted-foreground" },
  failed: { icon: X, badge: "bg-destructive/15 text-destructive-text", text: "text-destructive-text" },
  skipped: { icon: SkipForward, badge: "bg-muted text-muted-foreground", text: "text-muted-foreground line-through" },
};

// A step under way that waits (for a service's pause, or its subtask for its turn) is no spinner.
const WAITING_BADGE = { icon: Clock, badge: "bg-warning/15 text-warning-text", text: "text-foreground" };

/** `waiting`: the subtask itself waits to run, so nothing of it is under way. */
export function PhaseProgressList({ phases, waiting = false }: { phases: PhaseEntry[]; waiting?: boolean }) {
  const { t } = useTranslation("transcription");
  return (
    <ol className="flex flex-col gap-1.5" data-testid="phase-list">
      {phases.map((phase) => {
        const waits = phase.status === "processing" && (waiting || (phase.notice ?? null) !== null);
        const look = waits ? WAITING_BADGE : (PHASE_BADGES[phase.status] ?? PHASE_BADGES.pending);
        const Icon = look.icon;
        return (
          <li key={phase.id} className="flex items-center gap-2 text-[13px]" data-phase={phase.id} data-status={waits ? "waiting" : phase.status}>
            <span className={cn("flex size-5 shrink-0 items-center justify-center rounded-full", look.badge)}>
              {Icon ? (
                <Icon className={cn("size-3", phase.status === "processing" && !waits && "animate-spin")} />
              ) : (
                <span className="size-1.5 rounded-full ring-1 ring-muted-foreground/50" />
              )}
            </span>
            <span className={look.text}>{phaseListLabel(phase, phases, t)}</span>
          </li>
        );
      })}
    </ol>
  );
}

function CardAction({ label, onPress, icon: Icon }: { label: string; onPress: () => void; icon: LucideIcon }) {
  return (
    <Tooltip delayDuration={300}>
      <TooltipTrigger asChild>
        <Button variant="ghost" size="icon-xs" aria-label={label} onClick={onPress}>
          <Icon />
        </Button>
      </TooltipTrigger>
      <TooltipContent>{label}</TooltipContent>
    </Tooltip>
  );
}

/** The back end's own English words about a cause, folded away under "Details". */
function TechnicalDetail({ label, testId, children }: { label: string; testId: string; children: string }) {
  return (
    <details className="mt-1 opacity-90">
      <summary className="cursor-pointer select-none text-[11px] font-medium">{label}</summary>
      <p className="mt-0.5 line-clamp-4 break-words" data-testid={testId}>
        {children}
      </p>
    </details>
  );
}

const settled = (status: string, runtime: SubtaskRuntime | null) =>
  status === "completed" && !runtime?.phases.some((p) => p.status === "failed");

export function SubtaskCard({
  subtask,
  runtime: given,
  onRetry,
  siblings = [],
}: {
  subtask: SubTask;
  runtime: SubtaskRuntime | null;
  onRetry: (subtaskId: string) => Promise<boolean> | void;
  /** The group's subtasks, for the dependency a skipped one waits for. */
  siblings?: readonly SubTask[];
}) {
  const { t, i18n } = useTranslation("transcription");
  const runtime = withServicePhases(withWarningPhases(given, subtask), subtask);
  const [open, setOpen] = useState(() => !settled(subtask.status, runtime));
  const previous = useRef(subtask.status);
  useEffect(() => {
    if (previous.current !== "completed" && settled(subtask.status, runtime)) setOpen(false);
    previous.current = subtask.status;
  }, [subtask.status, runtime]);

  const status = SUBTASK_STATUS[subtask.status] ?? SUBTASK_STATUS.pending;
  const warning = subtaskWarning(subtask);
  const warningWords = warning !== null ? warningSentences(subtask, t, (key) => i18n.exists(key)) : null;
  const interrupted = isInterrupted(subtask);
  // A run whose step under way waits (a service's pause) shows the waiting clock, not a spinner.
  const waitsNow = subtask.status === "processing" && (runtime?.phases ?? []).some((p) => p.status === "processing" && (p.notice ?? null) !== null);
  const StatusIcon = warning !== null ? AlertTriangle : waitsNow ? Clock : status.icon;
  const statusLabel = warning !== null ? "taskDetail.completedWithWarnings" : interrupted ? "common:taskStatus.interrupted" : status.label;
  const statusTint = warning !== null ? "bg-warning/15 text-warning-text" : status.tint;
  const outputs = subtaskOutputs(subtask);
  const errorKey = subtaskErrorKey(subtask);
  // A retry held back by a used-up quota opens at its reset: the card redraws then.
  const [now, setNow] = useState(() => Date.now());
  const held = retryHeldUntil(subtask, siblings, now);
  const heldAt = held?.at.getTime() ?? null;
  useEffect(() => {
    if (heldAt === null) return undefined;
    const timer = setTimeout(() => setNow(Date.now()), Math.max(0, heldAt - Date.now()) + 50);
    return () => clearTimeout(timer);
  }, [heldAt]);
  const resetText = errorKey ? quotaResetText(subtask, t, now, i18n.language) : null;
  // Under a step held back so, the card says when its own retry opens too.
  const heldText = held !== null && held.subtask.id !== subtask.id ? quotaResetText(held.subtask, t, now, i18n.language) : null;
  const errorText = errorKey ? (serviceErrorText(subtask, t) ?? t(errorKey)) : "";
  const fixKey = keyToFix(subtask);
  const warningFixKey = warningKeyToFix(subtask);
  const errorDetail = errorKey ? subtaskErrorDetail(subtask, errorText) : null;
  const blocker = skipBlocker(subtask, siblings);
  const blockerName = blocker?.subtask ? t(SUBTASK_TYPE_LABELS[blocker.subtask.task_type] ?? blocker.subtask.task_type) : "";
  const chain = offeredRetry(subtask, siblings, now);
  const retryLabel = chain && chain.length > 1 ? t("taskDetail.retryChain", { name: blockerName }) : t("actions.retry");
  const progressMessage = subtask.status === "processing" ? runningMessage(runtime, t, (key) => i18n.exists(key)) : null;
  const isVideo = (subtask.output as { type?: unknown } | null)?.type === "subtitle_burn";
  const phases = runtime?.phases ?? [];
  const cooldown = useGeminiCooldownEnd(waitsForGeminiCooldown(subtask, siblings));
  const refineAgain = canRefineAgain(subtask);
  const onRefined = rerunOnRefinedChain(subtask, siblings);
  // Where the worded warning is the stored English itself, "Details" would only repeat it.
  const warningDetail = warning !== null && warningWords !== null && warningWords.join(" ") !== warning.trim() ? warning : null;
  return (
    <div className="rounded-xl border border-border/70 p-3" data-testid="subtask-card" data-subtask-id={subtask.id}>
      <div className="flex items-center gap-2">
        <span className="rounded-md border px-1.5 py-0.5 text-[11px] font-medium">{t(SUBTASK_TYPE_LABELS[subtask.task_type] ?? subtask.task_type)}</span>
        <span className={cn("inline-flex items-center gap-1 rounded-md px-1.5 py-0.5 text-[11px] font-medium", statusTint)} data-testid="subtask-status">
          <StatusIcon className={cn("size-3", subtask.status === "processing" && !waitsNow && "animate-spin")} />
          {t(statusLabel)}
        </span>
        <div className="ml-auto flex items-center gap-0.5">
          {chain !== null && (
            <CardAction label={retryLabel} icon={RefreshCw} onPress={() => void retryInOrder(chain, onRetry)} />
          )}
          {refineAgain && <CardAction label={t("taskDetail.refineAgain")} icon={Sparkles} onPress={() => void refineAgainWithNotice(subtask.id, t)} />}
          {canTranslateRest(subtask) && (
            <CardAction label={t("taskDetail.translateRest")} icon={Languages} onPress={() => void translateRestWithNotice(subtask.id, t)} />
          )}
          {onRefined !== null && (
            <CardAction label={t("taskDetail.rerunOnRefined")} icon={RefreshCw} onPress={() => void retryInOrder(onRefined, onRetry)} />
          )}
          {outputs.length > 0 && (
            <>
              <CardAction label={t("actions.openFile")} icon={isVideo ? Play : FileText} onPress={() => void openFilePath(outputs[0], t)} />
              <CardAction label={t("actions.revealInFolder")} icon={Folder} onPress={() => void revealFilePath(outputs[0], t)} />
            </>
          )}
        </div>
      </div>
      {errorKey && (
        <div
          className={cn("mt-2 rounded-md px-2 py-1.5 text-[12px]", interrupted ? "bg-muted text-foreground" : "bg-destructive/10 text-destructive-text")}
          data-testid="subtask-error"
        >
          <p>{errorText}</p>
          {resetText !== null && <p data-testid="quota-reset">{resetText}</p>}
          {fixKey !== null && (
            <button type="button" className="mt-0.5 font-medium underline underline-offset-2" data-testid="subtask-key-link" onClick={() => openServiceKey(fixKey)}>
              {t("errors.openKeyInSettings", { service: SERVICE_NAMES[fixKey] })}
            </button>
          )}
          {errorDetail && (
            <TechnicalDetail label={t("taskDetail.details")} testId="subtask-error-detail">
              {errorDetail}
            </TechnicalDetail>
          )}
        </div>
      )}
      {warning !== null && (
        <div className="mt-2 rounded-md bg-warning/15 px-2 py-1.5 text-[12px] text-warning-text break-words" data-testid="subtask-warning">
          {warningWords === null ? (
            <p>{warning}</p>
          ) : (
            <>
              {warningWords.map((sentence) => (
                <p key={sentence}>{sentence}</p>
              ))}
              {warningFixKey !== null && (
                <button type="button" className="mt-0.5 font-medium underline underline-offset-2" data-testid="subtask-key-link" onClick={() => openServiceKey(warningFixKey)}>
                  {t("errors.openKeyInSettings", { service: SERVICE_NAMES[warningFixKey] })}
                </button>
              )}
              {warningDetail !== null && (
                <TechnicalDetail label={t("taskDetail.details")} testId="subtask-warning-detail">
                  {warningDetail}
                </TechnicalDetail>
              )}
            </>
          )}
        </div>
      )}
      {blocker && (
        <p className="mt-2 text-[12px] text-muted-foreground" data-testid="subtask-skip-reason">
          {blocker.subtask ? t(`taskDetail.waitsFor.${blocker.status}`, { name: blockerName }) : t("taskDetail.dependencyMissing")}
        </p>
      )}
      {heldText !== null && (
        <p className="mt-0.5 text-[12px] text-muted-foreground" data-testid="subtask-retry-held">
          {heldText}
        </p>
      )}
      {progressMessage && (
        <p className="mt-2 text-[12px] text-muted-foreground break-words" data-testid="subtask-progress-message" aria-live="polite">
          {progressMessage}
        </p>
      )}
      {cooldown !== null && (
        <p className="mt-2 text-[12px] text-muted-foreground" data-testid="subtask-cooldown">
          {t("taskDetail.cooldownQueued", { time: formatTaskTime(cooldown) })}
        </p>
      )}
      {outputs.length > 0 && (
        <ul className="mt-2 flex flex-col gap-1">
          {outputs.map((path) => (
            <li key={path} className="flex min-w-0 items-center gap-1.5 text-[12px] text-muted-foreground" title={path}>
              <FileText className="size-3.5 shrink-0" />
              <span className="min-w-0 whitespace-nowrap font-mono" data-testid="subtask-output-name">
                {middleTruncate(baseName(path) || compoundExtension(path))}
              </span>
            </li>
          ))}
        </ul>
      )}
      {phases.length > 0 && (
        <div className="mt-2">
          <button
            type="button"
            className="flex w-full items-center gap-1 text-[12px] font-medium text-muted-foreground"
            aria-expanded={open}
            onClick={() => setOpen(!open)}
          >
            <ChevronDown className={cn("size-3.5 transition-transform", !open && "-rotate-90")} />
            {t("taskDetail.processingProgress")}
          </button>
          {open && (
            <div className="mt-2 pl-1">
              <PhaseProgressList phases={phases} waiting={subtask.status === "pending"} />
            </div>
          )}
        </div>
      )}
    </div>
  );
}

export function TaskSourceHeader({
  fileName,
  icon: Icon,
  duration,
  fileSize,
  showMetadata,
  maxLines,
}: {
  fileName: string;
  icon: LucideIcon;
  duration: unknown;
  fileSize: unknown;
  showMetadata: boolean;
  maxLines: 1 | 2;
}) {
  return (
    <div className="flex items-start gap-2.5">
      <span className="flex size-8 shrink-0 items-center justify-center rounded-lg bg-white text-muted-foreground dark:bg-muted shadow-sm ring-1 ring-border/60">
        <Icon className="size-4" />
      </span>
      <div className="min-w-0">
        <p className={cn("text-[14px] font-medium", maxLines === 1 ? "max-w-[410px] truncate" : "line-clamp-2 break-all")} title={fileName}>
          {fileName}
        </p>
        {showMetadata && (
          <p className="mt-0.5 flex items-center gap-3 text-[12px] text-muted-foreground" data-testid="source-metadata">
            <span className="inline-flex items-center gap-1">
              <Clock className="size-3" />
              {formatDuration(duration)}
            </span>
            <span className="inline-flex items-center gap-1">
              <HardDrive className="size-3" />
              {formatFileSize(fileSize)}
            </span>
          </p>
        )}
      </div>
    </div>
  );
}

// A chain is retried from its first dependency down, each once the one before was accepted, so
// no scheduler pass sees a dependant pending behind a dependency that has not been reset yet.
async function retryInOrder(chain: readonly SubTask[], onRetry: (id: string) => Promise<boolean> | void) {
  for (const s of chain) {
    if ((await onRetry(s.id)) === false) return;
  }
}

function SubtaskCardLive({ subtask, siblings, onRetry }: { subtask: SubTask; siblings: readonly SubTask[]; onRetry: (id: string) => Promise<boolean> | void }) {
  const live = useAiSubtitlesStore((s) => s.subtaskRuntimes[subtask.id]);
  return <SubtaskCard subtask={subtask} runtime={live ?? runtimeFromSubtask(subtask)} onRetry={onRetry} siblings={siblings} />;
}

export function TaskDetailDialog({
  open,
  onOpenChange,
  item,
  onRetry,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  item: TaskGroupWithSubtasks | null;
  onRetry: (subtaskId: string) => Promise<boolean> | void;
}) {
  const { t } = useTranslation("transcription");
  // The key link takes the user to Settings: the dialog does not stay open over it.
  const activeModule = useNavigationStore((s) => s.activeModule);
  const shownIn = useRef(activeModule);
  useEffect(() => {
    if (!open) shownIn.current = activeModule;
    else if (activeModule !== shownIn.current) onOpenChange(false);
  }, [open, activeModule, onOpenChange]);
  if (!item) return null;
  const { group, subtasks } = item;
  const metadata = (group.metadata ?? {}) as { duration?: unknown; file_size?: unknown };
  const showMetadata =
    subtasks.length > 1 || (subtasks.length === 1 && (subtasks[0].task_type === "transcribe" || subtasks[0].task_type === "transcribe_with_refine"));
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      {/* The dialog itself takes the focus: on a card button it would open that button's
          tooltip, and the first Escape would close only the tooltip. */}
      <DialogContent
        className="max-w-[512px]"
        // One Escape closes the detail even while a card button's tooltip shows (Tab opens one).
        // The tooltip, the topmost layer, hears the key first on the document and marks it
        // handled as it closes itself, so that mark is no reason to keep the detail open: the
        // detail holds no layer of its own that Escape should close alone.
        onKeyDownCapture={(e) => {
          if (e.key !== "Escape") return;
          e.preventDefault();
          onOpenChange(false);
        }}
        onOpenAutoFocus={(e) => {
          e.preventDefault();
          (e.currentTarget as HTMLElement | null)?.focus();
        }}
      >
        <DialogHeader>
          <DialogTitle>{t("taskDetail.title")}</DialogTitle>
          <DialogDescription className="sr-only">{t("taskDetail.description")}</DialogDescription>
        </DialogHeader>
        <div className="flex max-h-[calc(80vh-100px)] flex-col gap-3 overflow-y-auto" data-testid="task-detail">
          <TaskSourceHeader
            fileName={baseName(String(group.source_file ?? ""))}
            icon={moduleIcon(primaryTaskType(item))}
            duration={metadata.duration}
            fileSize={metadata.file_size}
            showMetadata={showMetadata}
            maxLines={showMetadata ? 1 : 2}
          />
          {detailOrder(subtasks).map((s) => (
            <SubtaskCardLive key={s.id} subtask={s} siblings={subtasks} onRetry={onRetry} />
          ))}
        </div>
      </DialogContent>
    </Dialog>
  );
}
