import { useCallback, useEffect, useRef, useState } from "react";
import type { ApiKeyIssue } from "./apiKeys";

export const SHAKE_MS = 500;

/**
 * The notice above a start button: the issue a start attempt found (emphasized) while the values
 * it was found for still hold, else the live one. `relevance` names those values.
 */
export function useKeyNotice(liveIssue: ApiKeyIssue | null, relevance: string) {
  const [attempt, setAttempt] = useState<{ issue: ApiKeyIssue; relevance: string } | null>(null);
  const [shaking, setShaking] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  const held = attempt !== null && attempt.relevance === relevance ? attempt.issue : null;
  const shown = held ?? liveIssue;

  const shake = useCallback(() => {
    clearTimeout(timer.current);
    setShaking(false);
    // Dropped and set again on the next frame, so a shake while one runs starts anew.
    requestAnimationFrame(() => {
      setShaking(true);
      timer.current = setTimeout(() => setShaking(false), SHAKE_MS);
    });
  }, []);

  const remember = useCallback((issue: ApiKeyIssue | null, forRelevance: string) => {
    setAttempt(issue && issue.type !== "none" ? { issue, relevance: forRelevance } : null);
  }, []);

  return { shown, emphasized: held !== null, shaking, shake, remember };
}
