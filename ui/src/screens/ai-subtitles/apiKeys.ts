// Which stored API keys a run needs, and reading which ones are stored.

import type { ApiKeyStatus, ApiResponse } from "../../bridge/commands";
import { invoke } from "../../lib/shell";
import type { OutputMode, RefinementMode } from "../../stores/aiSubtitles/tables";

export interface ApiKeyStatuses {
  groq: boolean;
  openai: boolean;
  gemini: boolean;
}

export type SpeechProvider = "groq" | "openai";

export type ApiKeyIssue =
  | { type: "none" }
  | { type: "invalidTranscribeModel"; model: string }
  | { type: "transcribeKey"; provider: SpeechProvider; geminiAlsoNeeded: boolean }
  | { type: "transcribeGemini" }
  | { type: "translateGemini" }
  | { type: "statusCheckFailed" };

export const NO_ISSUE: ApiKeyIssue = { type: "none" };

/** A stopping issue: the start shakes the notice instead of checking again. */
export const blocksStart = (issue: ApiKeyIssue | null) =>
  issue !== null && issue.type !== "none" && issue.type !== "statusCheckFailed";

export function checkApiKeyRequirements(
  model: string,
  enablePreAnalysis: boolean,
  refinementMode: RefinementMode,
  outputMode: OutputMode,
  translateEffective: boolean,
  statuses: ApiKeyStatuses,
): ApiKeyIssue {
  const at = model.indexOf(":");
  const prefix = at < 0 ? "groq" : model.slice(0, at);
  if (prefix !== "groq" && prefix !== "openai") return { type: "invalidTranscribeModel", model };
  const provider: SpeechProvider = prefix;
  // Burn-in alone runs locally: only the AI steps ask for Gemini.
  const geminiNeeded = enablePreAnalysis || refinementMode !== "none" || outputMode !== "subtitles" || translateEffective;
  const geminiMissing = geminiNeeded && !statuses.gemini;
  if (statuses[provider]) return geminiMissing ? { type: "transcribeGemini" } : NO_ISSUE;
  return { type: "transcribeKey", provider, geminiAlsoNeeded: geminiMissing };
}

export const checkTranslateRequirements = (statuses: ApiKeyStatuses): ApiKeyIssue =>
  statuses.gemini ? NO_ISSUE : { type: "translateGemini" };

async function configured(provider: keyof ApiKeyStatuses): Promise<boolean> {
  const reply = await invoke<ApiResponse<ApiKeyStatus> | null>("get_api_key_status", { provider });
  return reply?.data?.configured === true;
}

/** The three providers asked at once; any failed read fails the whole. */
export async function loadApiKeyStatuses(): Promise<ApiKeyStatuses> {
  const [groq, openai, gemini] = await Promise.all([configured("groq"), configured("openai"), configured("gemini")]);
  return { groq, openai, gemini };
}

/** Same, but a failure is logged and gives null (the caller keeps what it showed). */
export async function readApiKeyStatuses(): Promise<ApiKeyStatuses | null> {
  try {
    return await loadApiKeyStatuses();
  } catch (e) {
    console.error("[AiSubtitlesView] Failed to load API key statuses:", e);
    return null;
  }
}

export const sameStatuses = (a: ApiKeyStatuses, b: ApiKeyStatuses): boolean =>
  a.groq === b.groq && a.openai === b.openai && a.gemini === b.gemini;

let earlyStatuses: ApiKeyStatuses | null = null;

/** The start-up read, made before the first render; its answer is the workspaces' first state. */
export async function readApiKeyStatusesEarly(): Promise<void> {
  earlyStatuses = await readApiKeyStatuses();
}

/** What the start-up read answered, or null while it has not (or it failed). */
export const earlyApiKeyStatuses = (): ApiKeyStatuses | null => earlyStatuses;
