// The API Keys tab's rules that do not need the page: providers, masking and the result line.

import type { ApiKeyStatus, Provider } from "../../bridge/commands";

export interface ProviderEntry {
  id: Provider;
  displayName: string;
  descriptionKey: string;
  placeholderKey: string;
}

export const PROVIDERS: readonly ProviderEntry[] = [
  { id: "groq", displayName: "Groq Whisper", descriptionKey: "apiKeys.groq.description", placeholderKey: "apiKeys.groq.placeholder" },
  { id: "openai", displayName: "OpenAI Whisper", descriptionKey: "apiKeys.openai.description", placeholderKey: "apiKeys.openai.placeholder" },
  { id: "gemini", displayName: "Google Gemini", descriptionKey: "apiKeys.gemini.description", placeholderKey: "apiKeys.gemini.placeholder" },
];

export const RESULT_VISIBLE_MS = 5000;

const MASK = "*".repeat(20);

/** What the input shows for a stored key; the back end only hands out its two ends. */
export function maskedKeyDisplay(status: Pick<ApiKeyStatus, "configured" | "key_prefix" | "key_suffix">): string {
  if (!status.configured) return "";
  if (status.key_prefix === null || status.key_suffix === null) return MASK;
  return `${status.key_prefix}${MASK}${status.key_suffix}`;
}

/** A text with "*" is the masked stored key, never something the user typed. */
export const isMaskedKey = (key: string) => key.includes("*");

/** The test outcome message of a typed key with white space inside, which is never sent. */
export const KEY_HAS_SPACES = "KEY_HAS_SPACES";

/** A typed or pasted key as it is saved and tested: without the blanks around it. */
export const cleanTypedKey = (key: string) => key.trim();

/** Blanks inside a key are a paste gone wrong: no provider issues such keys. */
export const hasInnerSpaces = (key: string) => /\s/.test(cleanTypedKey(key));

export interface TestOutcome {
  ok: boolean;
  message?: string | null;
}

type Translate = (key: string, options?: Record<string, unknown>) => string;

/** The verdicts of a test the service answered without refusing the key (a used-up quota, a limit, an outage, a refused region). */
export const SERVICE_VERDICTS: ReadonlySet<string> = new Set(["QUOTA_EXCEEDED", "RATE_LIMITED", "SERVICE_UNAVAILABLE", "REGION_UNSUPPORTED"]);

/** Whether a failed test says the service refused the key itself. */
export const refusedTheKey = (result: TestOutcome) => !result.ok && !SERVICE_VERDICTS.has(result.message ?? "");

/** The result line under a row; `exists` tells whether the "settings" namespace has a key. */
export function testResultText(result: TestOutcome, t: Translate, exists: (key: string) => boolean): string {
  if (result.ok) return t("settings:apiKeys.connectionSuccess");
  const message = result.message ?? "";
  if (message === KEY_HAS_SPACES) return t("settings:apiKeys.keyHasSpaces");
  if (SERVICE_VERDICTS.has(message)) return t(`settings:apiKeys.verdict_${message}`);
  if (message.startsWith("HTTP_")) {
    const code = message.slice("HTTP_".length);
    const key = `apiKeys.error_${code}`;
    return exists(key) ? t(key) : t("settings:apiKeys.error_default", { code });
  }
  return t("settings:apiKeys.connectionFailed");
}
