// The script the live preview draws is the one a burn writes: the back end's writer builds it
// from the loaded cues, the style and the video's size, so lines without blanks are broken and
// WebVTT cues placed exactly as in the burned video. An ASS file kept as it is needs no call.

import { useEffect, useRef, useState } from "react";
import { invokeData, type LoadSubtitleBurnCuesResult, type SubtitleBurnFont } from "../../../bridge/commands";

/** A loaded cue; a WebVTT cue also carries its settings ("align:start line:0%"). */
export interface PreviewCue {
  start: number;
  end: number;
  text: string;
  settings?: string;
}

export interface PreviewScriptRequest {
  cues: PreviewCue[];
  style: Record<string, unknown>;
  width: number | null;
  height: number | null;
}

export interface PreviewScriptInputs {
  cues: LoadSubtitleBurnCuesResult | null;
  style: object;
  font: SubtitleBurnFont | null;
  videoSize: { width: number; height: number } | null;
  override: boolean;
}

/** What the page sends for its inputs. */
export function previewScriptRequest(
  cues: readonly PreviewCue[],
  style: object,
  videoSize: { width: number; height: number } | null,
): PreviewScriptRequest {
  return { cues: [...cues], style: { ...style }, width: videoSize?.width ?? null, height: videoSize?.height ?? null };
}

export const buildPreviewScript = (req: PreviewScriptRequest) =>
  invokeData<{ script: string }>("build_subtitle_burn_preview", { req }, "Failed to build the subtitle preview").then((r) => r.script);

type Plan = { kind: "fixed"; script: string } | { kind: "build"; request: PreviewScriptRequest };

function plan({ cues, style, font, videoSize, override }: PreviewScriptInputs): Plan {
  if (!cues || !font) return { kind: "fixed", script: "" };
  if (cues.styled && !override && cues.ass_content) return { kind: "fixed", script: cues.ass_content };
  return { kind: "build", request: previewScriptRequest(cues.cues, style, videoSize) };
}

/**
 * The script for the inputs. While a build is on its way the last script stays (the preview
 * keeps drawing it); at most one build is in flight, and when it returns only the newest
 * inputs are built next, so a slider drag costs one call per answer and an answer for older
 * inputs never replaces a newer script.
 */
export function usePreviewScript(inputs: PreviewScriptInputs, build = buildPreviewScript): string {
  const [script, setScript] = useState("");
  const latest = useRef(0);
  const inFlight = useRef(false);
  const queued = useRef<{ seq: number; request: PreviewScriptRequest } | null>(null);
  const alive = useRef(true);
  const { cues, style, font, videoSize, override } = inputs;

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  useEffect(() => {
    const seq = ++latest.current;
    const next = plan({ cues, style, font, videoSize, override });
    if (next.kind === "fixed") {
      queued.current = null;
      setScript(next.script);
      return;
    }
    queued.current = { seq, request: next.request };
    if (inFlight.current) return;
    const pump = async () => {
      inFlight.current = true;
      try {
        while (queued.current && alive.current) {
          const job = queued.current;
          queued.current = null;
          try {
            const built = await build(job.request);
            if (alive.current && job.seq === latest.current) setScript(built);
          } catch (e) {
            console.error("[Sub:Burn:Preview] Failed to build the preview script:", e);
          }
        }
      } finally {
        inFlight.current = false;
      }
    };
    void pump();
  }, [cues, style, font, videoSize, override, build]);

  return script;
}
