// The throttled diagnostic channel into the back-end log.

import { invoke, isDesktopShell } from "../lib/shell";

export type LogLevel = "info" | "warn" | "error" | "debug";

const ALLOWED_FIELDS = [
  "task_id", "task_type", "status", "error_code", "provider", "model",
  "binary", "exit_code", "capability", "platform", "arch", "version",
] as const;

const THROTTLE_MS = 1000;
const MAX_TEXT = 80;
const lastSent = new Map<string, number>();

export function filterLogFields(fields: Record<string, unknown>): Record<string, string | number | boolean> {
  const out: Record<string, string | number | boolean> = {};
  for (const name of ALLOWED_FIELDS) {
    const value = fields[name];
    if (typeof value === "string") out[name] = value.slice(0, MAX_TEXT);
    else if (typeof value === "number" || typeof value === "boolean") out[name] = value;
  }
  return out;
}

export function reportFrontendEvent(
  target: string,
  event: string,
  fields: Record<string, unknown> = {},
  level: LogLevel = "info",
): void {
  if (!isDesktopShell()) return;
  const key = [target, event, level].join(":");
  const now = Date.now();
  const last = lastSent.get(key);
  if (last !== undefined && now - last < THROTTLE_MS) return;
  lastSent.set(key, now);
  try {
    invoke("log_frontend_event", { event: { target, event, level, fields: filterLogFields(fields) } }).catch(() => {});
  } catch {
    // Logging never disturbs the caller.
  }
}
