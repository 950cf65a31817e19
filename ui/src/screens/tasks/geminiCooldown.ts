// When the Gemini cooldown that holds back waiting work ends, as the back end says: read once
// when a card first needs it and followed through the event each scheduler pass sends while
// work waits. Cards of waiting Gemini steps show it; the back end starts them when it ends.

import { useEffect, useState, useSyncExternalStore } from "react";
import { getGeminiCooldown } from "../../bridge/commands";
import { isDesktopShell, listen } from "../../lib/shell";

export const GEMINI_COOLDOWN_EVENT = "ai-subtitles:gemini-cooldown";

let resumeAt: number | null = null;
let started = false;
const watchers = new Set<() => void>();

function set(value: unknown) {
  const next = typeof value === "number" && Number.isFinite(value) ? value : null;
  if (next === resumeAt) return;
  resumeAt = next;
  for (const w of watchers) w();
}

function start() {
  if (started || !isDesktopShell()) return;
  started = true;
  listen<{ resume_at?: unknown }>(GEMINI_COOLDOWN_EVENT, (e) => set(e.payload?.resume_at)).catch((e) =>
    console.warn(`[AI Subtitles] Cannot listen to ${GEMINI_COOLDOWN_EVENT}:`, e),
  );
  getGeminiCooldown()
    .then((c) => set(c.resume_at))
    .catch((e) => console.warn("[AI Subtitles] Cannot read the Gemini cooldown:", e));
}

function subscribe(watch: () => void) {
  watchers.add(watch);
  return () => watchers.delete(watch);
}

/** For tests: forget what was heard and read it again on next use. */
export function resetGeminiCooldown() {
  resumeAt = null;
  started = false;
}

/** The end of the cooldown (Unix seconds) while it still runs and `wanted`; redraws when it ends. */
export function useGeminiCooldownEnd(wanted: boolean): number | null {
  useEffect(() => {
    if (wanted) start();
  }, [wanted]);
  const end = useSyncExternalStore(subscribe, () => resumeAt);
  const [now, setNow] = useState(() => Date.now() / 1000);
  useEffect(() => {
    if (!wanted || end === null || end <= now) return undefined;
    const timer = setTimeout(() => setNow(Date.now() / 1000), Math.max(0, end * 1000 - Date.now()) + 50);
    return () => clearTimeout(timer);
  }, [wanted, end, now]);
  return wanted && end !== null && end > now ? end : null;
}
