// One wrapper per back-end command. Envelope commands are unwrapped here and a failure becomes a
// `CommandError`; wrappers never retry, time out, log or show anything themselves.

import { Channel, invoke } from "../lib/shell";

export interface ApiError {
  code?: string;
  message?: string;
  details?: unknown;
}

export interface ApiResponse<T> {
  success: boolean;
  data: T | null;
  error: ApiError | null;
}

export class CommandError extends Error {
  readonly code?: string;

  constructor(message: string, code?: string) {
    super(message);
    this.name = "CommandError";
    this.code = code;
  }
}

function failure(reply: ApiResponse<unknown> | null | undefined, fallback: string): CommandError {
  const error = reply?.error ?? null;
  const message = typeof error?.message === "string" && error.message !== "" ? error.message : fallback;
  return new CommandError(message, error?.code ?? undefined);
}

/** Invokes an envelope command whose `data` is required. */
export async function invokeData<T>(cmd: string, args: Record<string, unknown>, fallback: string): Promise<T> {
  const reply = await invoke<ApiResponse<T>>(cmd, args);
  if (!reply?.success || reply.data === null || reply.data === undefined) throw failure(reply, fallback);
  return reply.data;
}

/** Invokes an envelope command that returns nothing. */
export async function invokeVoid(cmd: string, args: Record<string, unknown>, fallback: string): Promise<void> {
  const reply = await invoke<ApiResponse<unknown>>(cmd, args);
  if (!reply?.success) throw failure(reply, fallback);
}

// Records as the interface reads them; the stores that own them refine these.
export type SubtaskType = "transcribe" | "refine" | "transcribe_with_refine" | "transcript" | "translate" | "burn_in" | string;

export interface CreateSubTaskRequest {
  task_type: SubtaskType;
  input?: Record<string, unknown>;
  options?: Record<string, unknown>;
  depends_on_index?: number;
}

export interface CreateTaskGroupRequest {
  source_file: string;
  source_type: "media" | "subtitle" | "subtitle_burn";
  metadata?: Record<string, unknown> | null;
  output_dir?: string | null;
  subtasks: CreateSubTaskRequest[];
}

export interface SubTask {
  id: string;
  group_id: string;
  task_type: SubtaskType;
  status: string;
  /** The phases the back end will report, in order. */
  planned_phases?: string[];
  /** The stored API keys the run reads ("groq", "openai", "gemini"). */
  required_keys?: string[];
  [field: string]: unknown;
}

export interface TaskGroup {
  id: string;
  status: string;
  source_file: string;
  [field: string]: unknown;
}

export interface TaskGroupWithSubtasks {
  group: TaskGroup;
  subtasks: SubTask[];
}

export interface MediaProbe {
  duration?: number;
  file_size?: number;
}

export interface SubtitleCue {
  start: number;
  end: number;
  text: string;
}

export interface LoadSubtitleBurnCuesResult {
  cues: SubtitleCue[];
  format: "srt" | "vtt" | "ass" | "ssa";
  styled: boolean;
  ass_content: string | null;
}

export interface SubtitleBurnFont {
  id: string;
  family: string;
  display_name: string;
  source: "system" | "user";
  path: string;
  font_index: number;
  postscript_name?: string;
  style_name?: string;
  search_names: string[];
}

export type Provider = "groq" | "openai" | "gemini";

export interface ApiKeyStatus {
  configured: boolean;
  last_checked: string | null;
  key_prefix: string | null;
  key_suffix: string | null;
  /** Why a stored key is unusable, e.g. it can no longer be decrypted. */
  problem?: string | null;
}

export interface TestResult {
  ok: boolean;
  message: string;
}

export interface AppVersionInfo {
  version: string;
  display_version: string;
  build_stamp: string | null;
}

export interface UpdateRequestOptions {
  timeoutMs?: number;
}

export const createAiTaskGroup = (req: CreateTaskGroupRequest) =>
  invokeData<TaskGroupWithSubtasks>("create_ai_task_group", { req }, "Failed to create task group");

export const listAiTaskGroups = () =>
  invokeData<TaskGroupWithSubtasks[]>("list_ai_task_groups", {}, "Failed to list task groups");

export const deleteAiTaskGroup = (groupId: string) =>
  invokeVoid("delete_ai_task_group", { groupId }, "Failed to delete task group");

export const cancelAiTaskGroup = (groupId: string) =>
  invokeVoid("cancel_ai_task_group", { groupId }, "Failed to cancel task group");

export const retryAiSubtask = (subtaskId: string) =>
  invokeData<SubTask>("retry_ai_subtask", { subtaskId }, "Failed to retry subtask");

/** A transcription whose refinement fell back refines its kept first pass again, writing over its files. */
export const refineAiSubtaskAgain = (subtaskId: string) =>
  invokeData<SubTask>("refine_ai_subtask_again", { subtaskId }, "Failed to refine again");

/** A translation that left lines in the source language sends only those lines again, finishing its file in place. */
export const translateAiSubtaskRest = (subtaskId: string) =>
  invokeData<SubTask>("translate_ai_subtask_rest", { subtaskId }, "Failed to translate the rest");

/** When the Gemini cooldown that holds back waiting work ends (Unix seconds), or null while none runs. */
export interface GeminiCooldown {
  resume_at: number | null;
}
export const getGeminiCooldown = () => invokeData<GeminiCooldown>("get_gemini_cooldown", {}, "Failed to read the Gemini cooldown");

export const startAiScheduler = () => invokeData<string>("start_ai_scheduler", {}, "Failed to start scheduler");

/** Never fails on the envelope: a missing `data` is an empty record (duration and size unknown). */
export async function probeMedia(path: string): Promise<MediaProbe> {
  const reply = await invoke<ApiResponse<MediaProbe>>("probe_media", { path });
  return reply?.data ?? {};
}

export const loadSubtitleBurnCues = (subtitlePath: string) =>
  invokeData<LoadSubtitleBurnCuesResult>(
    "load_subtitle_burn_cues",
    { req: { subtitle_path: subtitlePath } },
    "Failed to load subtitle cues",
  );

export const listSubtitleBurnFonts = () =>
  invokeData<SubtitleBurnFont[]>("list_subtitle_burn_fonts", {}, "Failed to list subtitle burn fonts");

// The settings screen reads these; their fallback texts are ours.
export const getApiKeyStatus = (provider: Provider) =>
  invokeData<ApiKeyStatus>("get_api_key_status", { provider }, "Failed to read API key status");

export const saveApiKey = (provider: Provider, key: string) =>
  invokeVoid("save_api_key", { provider, key }, "Failed to save API key");

export const deleteApiKey = (provider: Provider) => invokeVoid("delete_api_key", { provider }, "Failed to delete API key");

/** The screen reads `success` and `data.message` itself, so the envelope comes back whole. */
export const testApiKey = (provider: Provider, key: string | null) =>
  invoke<ApiResponse<TestResult>>(`test_${provider}_api_key`, { key });

export const getAppVersionInfo = () =>
  invokeData<AppVersionInfo>("get_app_version_info", {}, "Failed to read the app version");

export const getUpdaterNetworkConfig = () =>
  invoke<ApiResponse<{ source: string; proxySet: boolean }>>("get_updater_network_config", {});

export const probeUpdaterConnectivity = () =>
  invoke<ApiResponse<Record<string, unknown>>>("probe_updater_connectivity", {});

// The update commands answer without the envelope and reject with an "UPDATE_..." text.
export const checkLatestUpdate = <T = unknown>(options: UpdateRequestOptions) =>
  invoke<T | null>("check_latest_update", { options });

export const downloadLatestUpdate = <T = unknown, E = unknown>(options: UpdateRequestOptions, onEvent: Channel<E>) =>
  invoke<T | null>("download_latest_update", { options, onEvent });

export const installDownloadedUpdate = (expectedVersion: string | null) =>
  invoke<void>("install_downloaded_update", { expectedVersion });

export const clearDownloadedUpdate = () => invoke<void>("clear_downloaded_update", {});
