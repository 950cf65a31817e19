// Live phase records of running subtasks: pure transitions the store applies to one runtime.

import { buildPhaseList, phaseLabelKey, subtaskTypeFromPhase } from "./tables";

export type PhaseStatus = "pending" | "processing" | "completed" | "failed" | "skipped";

export interface PhaseEntry {
  id: string;
  label: string;
  status: PhaseStatus;
  message?: string | null;
  progress?: number | null;
  currentStep?: number | null;
  totalSteps?: number | null;
  /** The message as a code and parameters (a wait), for the page to word; null for none. */
  notice?: { code: string; params: Record<string, unknown> } | null;
  /** The message itself as a code and parameters, for the page to word; null for none. */
  messageNotice?: { code: string; params: Record<string, unknown> } | null;
}

export interface StreamChunk {
  id: string;
  type: unknown;
  content: unknown;
  metadata: unknown;
  timestamp: number;
}

export interface SubtaskRuntime {
  subtaskId: string;
  phases: PhaseEntry[];
  currentPhase: string;
  streamingMode: "preview";
  streamChunks: StreamChunk[];
  /** Set once the subtask ended; progress sent before the end but heard after it is dropped. */
  ended?: boolean;
}

export type PhaseUpdate = Partial<Omit<PhaseEntry, "id">> & { id: string };

// Nothing shows the chunks and the page stays open for days, so only the newest are kept.
export const MAX_STREAM_CHUNKS = 200;

/** The planned phases when known, else every phase of the type; each pending. */
export function freshPhases(type: string, planned?: readonly string[] | null): PhaseEntry[] {
  return (planned ?? buildPhaseList(type)).map((id) => ({ id, label: phaseLabelKey(id) ?? id, status: "pending" }));
}

export function newRuntime(subtaskId: string, type: string, planned?: readonly string[] | null): SubtaskRuntime {
  const phases = freshPhases(type, planned);
  return { subtaskId, phases, currentPhase: phases[0]?.id ?? "", streamingMode: "preview", streamChunks: [] };
}

// The upload runs beside the transcription: neither completes the other.
const SIDE_BY_SIDE = ["transcribing", "uploading"];

// A phase that already ended otherwise keeps its end when a later phase starts.
const ENDED_OTHERWISE: readonly PhaseStatus[] = ["completed", "failed", "skipped"];

/**
 * The upload's last report tells how it ended: every chunk uploaded is a finished upload, fewer
 * a failed one, and none leaves the content analysis nothing to analyse, so it never runs.
 */
function uploadEnd(update: PhaseUpdate): { status: PhaseStatus; analysis: PhaseStatus | null } | null {
  if (update.id !== "uploading") return null;
  const notice = update.messageNotice;
  if (notice?.code === "UPLOADED_AUDIO") return { status: "completed", analysis: null };
  if (notice?.code !== "UPLOADED_AUDIO_PARTLY") return null;
  return { status: "failed", analysis: notice.params.done === 0 ? "skipped" : null };
}

export function applyPhaseUpdate(runtime: SubtaskRuntime | undefined, subtaskId: string, update: PhaseUpdate): SubtaskRuntime {
  if (runtime?.ended) return runtime;
  const base = runtime ?? newRuntime(subtaskId, subtaskTypeFromPhase(update.id));
  const at = base.phases.findIndex((p) => p.id === update.id);
  const ended = uploadEnd(update);
  const fields = Object.fromEntries(Object.entries({ ...update, status: ended?.status ?? update.status }).filter(([, v]) => v !== undefined)) as PhaseUpdate;
  const phases =
    at < 0
      ? base.phases
      : base.phases.map((phase, i) => {
          if (i === at) return { ...phase, ...fields };
          if (ended?.analysis && phase.id === "analyzing" && phase.status === "pending") return { ...phase, status: ended.analysis };
          if (i > at || ENDED_OTHERWISE.includes(phase.status)) return phase;
          if (SIDE_BY_SIDE.includes(phase.id) && SIDE_BY_SIDE.includes(update.id)) return phase;
          return { ...phase, status: "completed" as const };
        });
  const current = update.status === "processing" && ended === null ? update.id : base.currentPhase;
  return { ...base, phases, currentPhase: current };
}

function mapPhases(runtime: SubtaskRuntime, change: (p: PhaseEntry) => PhaseStatus): SubtaskRuntime {
  return { ...runtime, ended: true, phases: runtime.phases.map((p) => ({ ...p, status: change(p) })) };
}

// A phase that failed or was skipped on the way stays so when the run ends well: the result is
// made without it (its warning says so). A run already ended (stopped, then back at the result
// it was redoing) shows that result whole.
export const completeAll = (r: SubtaskRuntime) =>
  mapPhases(r, (p) => (!r.ended && (p.status === "failed" || p.status === "skipped") ? p.status : "completed"));
export const failRunning = (r: SubtaskRuntime) => mapPhases(r, (p) => (p.status === "processing" ? "failed" : p.status));
export const skipUnfinished = (r: SubtaskRuntime) =>
  mapPhases(r, (p) => (p.status === "completed" || p.status === "failed" ? p.status : "skipped"));

export function appendChunk(runtime: SubtaskRuntime, chunk: { type: unknown; content: unknown; metadata: unknown }): SubtaskRuntime {
  const entry: StreamChunk = {
    ...chunk,
    id: Math.random().toString(36).slice(2, 11),
    timestamp: Date.now(),
  };
  const chunks = [...runtime.streamChunks, entry];
  return { ...runtime, streamChunks: chunks.length > MAX_STREAM_CHUNKS ? chunks.slice(-MAX_STREAM_CHUNKS) : chunks };
}
