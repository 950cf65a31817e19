import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { probeMedia } from "../../bridge/commands";
import type { MediaFileInfo } from "./fileFormat";

// Each probe starts a media reader in the back end: a large drop is read a few at a time.
export const PROBE_CONCURRENCY = 4;

/**
 * Probes each path once for the life of the page (a failure is not asked again) and gathers the
 * replies into one update per frame, so a large drop redraws the list a few times, not per file.
 */
export function useFileInfos() {
  const [infos, setInfos] = useState<Record<string, MediaFileInfo>>({});
  const requested = useRef(new Set<string>());
  const queue = useRef<string[]>([]);
  const active = useRef(0);
  const pending = useRef<MediaFileInfo[]>([]);
  const flushScheduled = useRef(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      // Paths not yet sent are dropped: no reader is started for a page that is gone.
      for (const p of queue.current) requested.current.delete(p);
      queue.current = [];
    };
  }, []);

  const flush = useCallback(() => {
    flushScheduled.current = false;
    const batch = pending.current;
    pending.current = [];
    if (!alive.current || batch.length === 0) return;
    setInfos((prev) => {
      const next = { ...prev };
      for (const info of batch) next[info.path] = info;
      return next;
    });
  }, []);

  const pump = useCallback(() => {
    while (active.current < PROBE_CONCURRENCY && queue.current.length > 0) {
      const path = queue.current.shift()!;
      active.current++;
      probeMedia(path)
        .then((probe) => {
          const duration = Number(probe.duration ?? 0);
          pending.current.push({
            path,
            duration_ms: duration !== 0 && Number.isFinite(duration) ? duration * 1000 : undefined,
            file_size: Number(probe.file_size ?? 0),
          });
          if (!flushScheduled.current) {
            flushScheduled.current = true;
            requestAnimationFrame(flush);
          }
        })
        .catch(() => {})
        .finally(() => {
          active.current--;
          pump();
        });
    }
  }, [flush]);

  const probe = useCallback(
    (paths: readonly string[]) => {
      for (const p of paths) {
        if (requested.current.has(p)) continue;
        requested.current.add(p);
        queue.current.push(p);
      }
      pump();
    },
    [pump],
  );

  const list = useMemo(() => Object.values(infos), [infos]);
  return { fileInfos: list, probe };
}
