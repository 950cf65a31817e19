// The back end's task events, routed into the AI subtitles store. Registered once per page, only
// inside the desktop shell, and never removed.

import { startAiScheduler } from "../../bridge/commands";
import { isDesktopShell, listen } from "../../lib/shell";
import { useAiSubtitlesStore } from "./store";
import { plannedPhases, progressPhaseLabel, subtaskTypeFromEvent } from "./tables";

type Payload = Record<string, unknown>;

const store = () => useAiSubtitlesStore.getState();
const reload = () => store().refreshTaskGroups();
const idOf = (p: Payload): string | null => (typeof p.subtask_id === "string" && p.subtask_id !== "" ? p.subtask_id : null);

function withSubtask(action: (id: string, p: Payload) => void): (p: Payload) => void {
  return (p) => {
    const id = idOf(p);
    if (id !== null) action(id, p);
  };
}

const numberOrNull = (v: unknown) => (typeof v === "number" ? v : null);
const noticeOrNull = (v: unknown) => {
  if (v === null || typeof v !== "object") return null;
  const { code, params } = v as { code?: unknown; params?: unknown };
  if (typeof code !== "string" || code === "") return null;
  return { code, params: params !== null && typeof params === "object" ? (params as Record<string, unknown>) : {} };
};

// Every run opens with "ai-subtask:started", which makes its runtime: a subtask the last list
// shows in one of these, with no runtime, has no run a progress report could belong to.
const NOT_RUNNING = new Set(["completed", "failed", "skipped", "cancelled", "pending"]);

/**
 * A subtask the last list shows ended or waiting, with no run started since this page heard of
 * it: a report heard then is the run before's (one sent as it went back to pending to wait).
 */
function withoutRun(id: string): boolean {
  const s = store();
  if (s.subtaskRuntimes[id]) return false;
  for (const g of s.taskGroups) {
    const subtask = g.subtasks.find((st) => st.id === id);
    if (subtask) return NOT_RUNNING.has(subtask.status);
  }
  return false;
}

export const TASK_EVENT_HANDLERS: Record<string, (payload: Payload) => void> = {
  "ai-subtitles:group-created": reload,
  "ai-subtitles:group-updated": reload,
  "ai-subtitles:group-deleted": reload,
  "ai-subtitles:subtask-updated": (p) => {
    const id = idOf(p);
    if (id !== null && (p.status === "cancelled" || p.status === "skipped")) store().markSubtaskPhasesCancelled(id);
    // A stopped Refine again is back at the result it was refining.
    if (id !== null && p.status === "completed") store().markSubtaskPhasesCompleted(id);
    // Waiting again (a retry, a "Refine again", a cooldown at its start): the earlier run's
    // ticks and crosses are not this attempt's.
    if (id !== null && p.status === "pending") store().dropSubtaskRuntime(id);
    reload();
  },
  "ai-subtitles:subtask-completed": reload,
  "ai-subtitles:subtask-failed": reload,
  "ai-subtask:started": withSubtask((id, p) => {
    store().initSubtaskRuntime(id, subtaskTypeFromEvent(p.task_type), plannedPhases(p.planned_phases));
  }),
  "ai-subtask:progress": withSubtask((id, p) => {
    const phase = typeof p.phase === "string" ? p.phase : "";
    if (phase === "" || withoutRun(id)) return;
    store().updateSubtaskPhase(id, {
      id: phase,
      label: progressPhaseLabel(phase, p.phase_label),
      status: "processing",
      message: typeof p.message === "string" ? p.message : null,
      progress: numberOrNull(p.progress),
      currentStep: numberOrNull(p.current_step),
      totalSteps: numberOrNull(p.total_steps),
      notice: noticeOrNull(p.notice),
      messageNotice: noticeOrNull(p.message_notice),
    });
  }),
  "ai-subtask:stream-chunk": withSubtask((id, p) =>
    store().appendStreamChunk(id, { type: p.chunk_type, content: p.content, metadata: p.metadata }),
  ),
  "ai-subtask:completed": (p) => {
    const id = idOf(p);
    if (id !== null) store().markSubtaskPhasesCompleted(id);
    reload();
  },
  "ai-subtask:failed": (p) => {
    const id = idOf(p);
    if (id !== null) store().markSubtaskPhasesFailed(id);
    reload();
  },
  "ai-subtask:check-next": () => {
    console.log("[AI Subtitles] Checking for next pending task...");
    startAiScheduler().catch((e) => console.log("[AI Subtitles] No more pending tasks or error:", e));
  },
};

let subscribed = false;

/** Makes the twelve subscriptions once; a subscription that cannot be made is skipped. */
export async function subscribeTaskEvents(): Promise<void> {
  if (subscribed || !isDesktopShell()) return;
  subscribed = true;
  await Promise.all(
    Object.entries(TASK_EVENT_HANDLERS).map(([event, handler]) =>
      listen<Payload>(event, (e) => handler(e.payload !== null && typeof e.payload === "object" ? (e.payload as Payload) : {})).catch(
        (e) => console.warn(`[AI Subtitles] Cannot listen to ${event}:`, e),
      ),
    ),
  );
}
