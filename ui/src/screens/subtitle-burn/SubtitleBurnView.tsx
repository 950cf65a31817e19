// The burn-in screen: one video and one subtitle file, the live preview over the player, the
// style and export panel, the start button and the recent burn tasks.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Captions, FilePlus2, Film, Loader2 } from "lucide-react";
import { CommandError, loadSubtitleBurnCues, type LoadSubtitleBurnCuesResult, type SubtitleBurnFont } from "../../bridge/commands";
import { getFolderName } from "../../bridge/files";
import { showToast } from "../../bridge/toast";
import { Button } from "../../components/ui/button";
import { convertFileSrc, getCurrentWindow, isDesktopShell, openDialog, type UnlistenFn } from "../../lib/shell";
import { useAiSubtitlesStore } from "../../stores/aiSubtitles";
import { useNavigationStore } from "../../stores/navigation";
import { RecentTasks } from "../tasks/RecentTasks";
import { chooseBurnFont, styleWithFont } from "../../stores/burnSettings/fonts";
import { useBurnFonts } from "./fonts/useBurnFonts";
import { usePresetControls } from "./panel/presetControls";
import { SubtitleStylePanel, type StylePanelTab } from "./panel/SubtitleStylePanel";
import { useLivePreview } from "./preview/useLivePreview";
import { ControlBar } from "./screen/ControlBar";
import { FileSlot } from "./screen/FileSlot";
import { burnRequest } from "./screen/request";
import { cueRefusalReasonKey, isAssLikeFormat, isEditableTarget, isSubtitleFile, pointInside, seekStep, sortPaths, SUBTITLE_EXTENSIONS, VIDEO_EXTENSIONS } from "./screen/rules";
import { FONT_FIELDS, normalizeSubtitleStyle, type SubtitleStyle } from "../../stores/burnSettings/records";
import { useBurnSettingsStore } from "../../stores/burnSettings/store";

const COOL_DOWN_MS = 1200;
const SEEK_SETTLE_LIMIT_MS = 180;

const fontFieldsOf = (style: Partial<SubtitleStyle>): Partial<SubtitleStyle> =>
  Object.fromEntries(FONT_FIELDS.filter((f) => style[f] !== undefined).map((f) => [f, style[f]]));

const nextFrame = (run: () => void) => requestAnimationFrame(() => run());

export function SubtitleBurnView() {
  const { t } = useTranslation("transcription");
  const exportSettings = useBurnSettingsStore((s) => s.exportSettings);
  const updateExportSettings = useBurnSettingsStore((s) => s.updateExportSettings);
  const setStoredStyle = useBurnSettingsStore((s) => s.setStyle);
  const activeModule = useNavigationStore((s) => s.activeModule);

  const [videoPath, setVideoPath] = useState("");
  const [videoGeneration, setVideoGeneration] = useState(0);
  const [subtitlePath, setSubtitlePath] = useState("");
  const [subtitleGeneration, setSubtitleGeneration] = useState(0);
  const [outputDir, setOutputDir] = useState("");
  const [cues, setCues] = useState<LoadSubtitleBurnCuesResult | null>(null);
  const [subtitleFormat, setSubtitleFormat] = useState("");
  // Why the chosen subtitle's cues could not be loaded (a burn of it could only fail later):
  // the refusal's code and its English.
  const [subtitleProblem, setSubtitleProblem] = useState<{ code?: string; message: string } | null>(null);
  // One style for every screen: the stored one (the video settings dialog of the transcription
  // screen edits it too), with this screen's resolved font on top.
  const storedStyle = useBurnSettingsStore((s) => s.style);
  const [fontFields, setFontFields] = useState<Partial<SubtitleStyle>>({});
  const style = useMemo<Partial<SubtitleStyle>>(() => ({ ...storedStyle, ...fontFields }), [storedStyle, fontFields]);
  const setStyle = useCallback(
    (next: Partial<SubtitleStyle>) => {
      setStoredStyle(next);
      setFontFields(fontFieldsOf(next));
    },
    [setStoredStyle],
  );
  const [videoSize, setVideoSize] = useState<{ width: number; height: number } | null>(null);
  const [duration, setDuration] = useState(0);
  const [currentTime, setCurrentTime] = useState(0);
  const [playing, setPlaying] = useState(false);
  const [volume, setVolume] = useState(1);
  const [muted, setMuted] = useState(false);
  const [dragOver, setDragOver] = useState(false);
  const [starting, setStarting] = useState(false);
  const [coolingDown, setCoolingDown] = useState(false);
  const [overrideAss, setOverrideAss] = useState(false);
  const [tab, setTab] = useState<StylePanelTab>("style");

  const videoRef = useRef<HTMLVideoElement | null>(null);
  // Counts the videos chosen or cleared, so that work begun for one can tell it is stale.
  const videoEpoch = useRef(0);
  const overlayRef = useRef<HTMLDivElement | null>(null);
  const paneRef = useRef<HTMLDivElement | null>(null);
  const coolDownTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const startGuard = useRef(false);

  const { presetControls, nameDialog } = usePresetControls({ style, applyStyle: setStyle });

  const { fonts, loaded: fontsLoaded, resolvedFont, fontStatusKey } = useBurnFonts({ style, applyStyle: setStyle });
  const effectiveStyle = useMemo(() => (resolvedFont ? styleWithFont(style, resolvedFont) : style), [style, resolvedFont]);

  const preview = useLivePreview({
    videoRef,
    overlayRef,
    cues,
    style: effectiveStyle,
    font: resolvedFont ?? null,
    videoSize,
    override: overrideAss,
    videoPath,
    videoGeneration,
    subtitlePath,
    subtitleGeneration,
  });
  const { settlePreview, setStillFrame, logPreviewEvent } = preview;

  useEffect(() => {
    useAiSubtitlesStore.getState().ensureTaskGroupsLoaded().catch((e) => console.error("[SubtitleBurnView] Failed to load tasks:", e));
  }, []);

  // Cues: a reply that arrives after the choice changed again is dropped.
  useEffect(() => {
    setSubtitleProblem(null);
    if (!subtitlePath) {
      setSubtitleFormat("");
      setCues(null);
      return;
    }
    let current = true;
    loadSubtitleBurnCues(subtitlePath).then(
      (result) => {
        if (!current) return;
        setCues(result);
        setSubtitleFormat(result.format);
      },
      (e) => {
        if (!current) return;
        console.error("[SubtitleBurnView] Failed to load subtitle preview cues:", e);
        setCues(null);
        setSubtitleProblem({ code: e instanceof CommandError ? e.code : undefined, message: e instanceof Error && e.message ? e.message : String(e) });
      },
    );
    return () => {
      current = false;
    };
  }, [subtitlePath, subtitleGeneration]);

  const chooseVideo = useCallback(
    (path: string) => {
      videoEpoch.current += 1;
      setVideoPath(path);
      setVideoGeneration((g) => g + 1);
      setVideoSize(null);
      setStillFrame(null);
      setOutputDir("");
      setDuration(0);
      setCurrentTime(0);
      setPlaying(false);
    },
    [setStillFrame],
  );
  const clearVideo = useCallback(() => {
    videoEpoch.current += 1;
    setVideoPath("");
    setDuration(0);
    setCurrentTime(0);
    setVideoSize(null);
    setStillFrame(null);
    setPlaying(false);
  }, [setStillFrame]);
  const chooseSubtitle = useCallback((path: string) => {
    setSubtitlePath(path);
    setSubtitleGeneration((g) => g + 1);
    setCues(null);
  }, []);
  const clearSubtitle = useCallback(() => {
    setSubtitlePath("");
    setSubtitleFormat("");
    setCues(null);
  }, []);

  const takePaths = useCallback(
    (paths: readonly string[]) => {
      const sorted = sortPaths(paths);
      if (sorted.video) chooseVideo(sorted.video);
      if (sorted.subtitle) chooseSubtitle(sorted.subtitle);
    },
    [chooseVideo, chooseSubtitle],
  );

  const videoFilter = useMemo(() => ({ name: t("subtitleBurn.videoFile"), extensions: [...VIDEO_EXTENSIONS] }), [t]);
  const subtitleFilter = useMemo(() => ({ name: t("subtitleBurn.subtitleFile"), extensions: [...SUBTITLE_EXTENSIONS] }), [t]);

  const pickVideo = async () => {
    const picked = await openDialog({ multiple: false, filters: [videoFilter] }).catch(() => null);
    if (typeof picked === "string") chooseVideo(picked);
  };
  const pickSubtitle = async () => {
    const picked = await openDialog({ multiple: false, filters: [subtitleFilter] }).catch(() => null);
    if (typeof picked !== "string") return;
    if (!isSubtitleFile(picked)) {
      showToast({ title: t("subtitleBurn.errors.unsupportedSubtitle") });
      return;
    }
    chooseSubtitle(picked);
  };
  const pickBoth = async () => {
    const picked = await openDialog({
      multiple: true,
      filters: [
        { name: t("subtitleBurn.videoAndSubtitleFiles"), extensions: [...VIDEO_EXTENSIONS, ...SUBTITLE_EXTENSIONS] },
        videoFilter,
        subtitleFilter,
      ],
    }).catch(() => null);
    if (picked) takePaths(typeof picked === "string" ? [picked] : picked);
  };
  const pickOutputDir = async () => {
    const picked = await openDialog({ directory: true, multiple: false, ...(outputDir ? { defaultPath: outputDir } : {}) }).catch(() => null);
    if (typeof picked === "string") setOutputDir(picked);
  };

  // Drag and drop over the preview pane.
  useEffect(() => {
    if (!isDesktopShell()) return;
    let unlisten: UnlistenFn | null = null;
    let gone = false;
    const inside = (position: { x: number; y: number }) => {
      const pane = paneRef.current;
      return !!pane && pointInside(pane.getBoundingClientRect(), position, window.devicePixelRatio);
    };
    getCurrentWindow()
      .onDragDropEvent(({ payload }) => {
        if (payload.type === "enter" || payload.type === "over") setDragOver(inside(payload.position));
        else if (payload.type === "leave") setDragOver(false);
        else {
          setDragOver(false);
          if (inside(payload.position) && payload.paths?.length) takePaths(payload.paths);
        }
      })
      .then(
        (u) => (gone ? u() : (unlisten = u)),
        () => {},
      );
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [takePaths]);

  // Player.
  const seekTo = useCallback(
    (t: number) => {
      const video = videoRef.current;
      if (!video) return;
      const limit = Number.isFinite(video.duration) ? video.duration : duration;
      const clamped = Math.min(Math.max(0, t), Math.max(0, limit));
      logPreviewEvent("video:seek:request", { requested: t, clamped, duration: limit });
      video.currentTime = clamped;
      setCurrentTime(clamped);
      nextFrame(() => void settlePreview("video:seek:request:stabilize"));
    },
    [duration, logPreviewEvent, settlePreview],
  );
  const togglePlay = useCallback(() => {
    const video = videoRef.current;
    if (!video) return;
    if (video.paused) video.play().catch((e) => console.error("[SubtitleBurnView] Failed to play preview video:", e));
    else video.pause();
  }, []);

  useEffect(() => {
    if (!playing) return;
    let id = 0;
    // Once another video is chosen, a tick still pending would write the old one's time.
    const epoch = videoEpoch.current;
    const tick = () => {
      if (videoEpoch.current !== epoch) return;
      if (videoRef.current) setCurrentTime(videoRef.current.currentTime);
      id = requestAnimationFrame(tick);
    };
    id = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(id);
  }, [playing]);

  // The screen stays mounted while another one is shown: its preview must not play on unseen.
  const shown = activeModule === "subtitle-burn";
  useEffect(() => {
    if (!shown) videoRef.current?.pause();
  }, [shown]);

  const onSeeked = () => {
    logPreviewEvent("video:seeked");
    const video = videoRef.current;
    let done = false;
    let frameHandle: number | null = null;
    logPreviewEvent("video-frame:wait:start");
    const finish = () => {
      if (done) return;
      done = true;
      clearTimeout(limit);
      if (frameHandle !== null && video && "cancelVideoFrameCallback" in video) video.cancelVideoFrameCallback(frameHandle);
      logPreviewEvent("video-frame:wait:done");
      void settlePreview("video:seeked:stabilize");
    };
    const limit = setTimeout(finish, SEEK_SETTLE_LIMIT_MS);
    if (video && "requestVideoFrameCallback" in video && video.readyState >= 2) frameHandle = video.requestVideoFrameCallback(() => finish());
    else nextFrame(() => nextFrame(finish));
  };

  // Keyboard: only while this module is shown, a video exists and has a duration.
  const arrows = useRef<{ key: string; count: number }>({ key: "", count: 0 });
  const lastTime = useRef(0);
  lastTime.current = currentTime;
  useEffect(() => {
    if (activeModule !== "subtitle-burn") return;
    const onKeyDown = (e: KeyboardEvent) => {
      if (isEditableTarget(e.target)) return;
      const video = videoRef.current;
      if (!video || !(duration > 0)) return;
      if (e.key === " " || e.key === "Spacebar") {
        e.preventDefault();
        if (!e.repeat) togglePlay();
      } else if (e.key === "ArrowLeft" || e.key === "ArrowRight") {
        e.preventDefault();
        const a = arrows.current;
        a.count = a.key === e.key ? a.count + 1 : 1;
        a.key = e.key;
        const base = video.currentTime || lastTime.current;
        const step = seekStep(a.count);
        seekTo(e.key === "ArrowLeft" ? base - step : base + step);
      }
    };
    const onKeyUp = (e: KeyboardEvent) => {
      if (e.key === "ArrowLeft" || e.key === "ArrowRight") arrows.current = { key: "", count: 0 };
    };
    window.addEventListener("keydown", onKeyDown);
    window.addEventListener("keyup", onKeyUp);
    return () => {
      window.removeEventListener("keydown", onKeyDown);
      window.removeEventListener("keyup", onKeyUp);
    };
  }, [activeModule, duration, seekTo, togglePlay]);

  // Starting.
  // A file that reads but holds no cue (prose in a .srt) could only fail later as empty.
  const noCues = !!subtitlePath && subtitleProblem === null && cues !== null && cues.cues.length === 0;
  const startable = !!videoPath && !!subtitlePath && subtitleProblem === null && !noCues && !!resolvedFont && !starting && !coolingDown;
  const start = async () => {
    if (!resolvedFont) {
      showToast({ title: t("subtitleBurn.errors.fontUnavailable") });
      return;
    }
    // The ref closes the gap between a press and the re-render that disables the button.
    if (!startable || startGuard.current) return;
    startGuard.current = true;
    setStarting(true);
    setCoolingDown(true);
    if (coolDownTimer.current) clearTimeout(coolDownTimer.current);
    try {
      await useAiSubtitlesStore.getState().createTaskGroup(
        videoPath,
        "subtitle_burn",
        ["burn_in"],
        burnRequest({ subtitlePath, outputDir, style: normalizeSubtitleStyle(effectiveStyle as SubtitleStyle), exportSettings, overrideAss }),
      );
      clearVideo();
      clearSubtitle();
      setOutputDir("");
    } catch (e) {
      console.error("[SubtitleBurnView] Failed to create burn-in task:", e);
      const code = (e as CommandError | undefined)?.code;
      showToast({ title: t(code === "SUBTITLE_BURN_FONT_UNAVAILABLE" ? "subtitleBurn.errors.fontUnavailable" : "subtitleBurn.errors.startFailed") });
    } finally {
      startGuard.current = false;
      setStarting(false);
      coolDownTimer.current = setTimeout(() => {
        coolDownTimer.current = null;
        setCoolingDown(false);
      }, COOL_DOWN_MS);
    }
  };
  useEffect(() => () => void (coolDownTimer.current && clearTimeout(coolDownTimer.current)), []);

  const onStyleChange = (changes: Partial<SubtitleStyle>) => setStyle({ ...style, ...changes });
  const onFontChange = (font: SubtitleBurnFont) => {
    logPreviewEvent("font:change", {
      family: font.family,
      source: font.source,
      postscriptName: font.postscript_name,
      hasPath: !!font.path,
      fontIndex: font.font_index,
    });
    setFontFields(fontFieldsOf(chooseBurnFont(style, font)));
  };

  const hasVideo = videoPath !== "";
  return (
    <div className="flex h-full min-h-0 flex-col gap-4 overflow-auto p-4" data-testid="subtitle-burn-view">
      <h1 className="sr-only">{t("common:nav.subtitleBurn")}</h1>
      <div className="flex min-h-[420px] flex-1 gap-4">
        <div
          ref={paneRef}
          className={`flex min-w-0 flex-1 flex-col overflow-hidden rounded-lg bg-[#262626] ${dragOver ? "ring-2 ring-primary" : ""}`}
          data-testid="burn-preview-pane"
          data-drag-over={dragOver ? "true" : "false"}
        >
          <div className="flex gap-2 p-2">
            <FileSlot icon={<Film className="size-4" />} label={t("subtitleBurn.addVideo")} path={videoPath} clearLabel={t("subtitleBurn.clearVideo")} onPick={() => void pickVideo()} onClear={clearVideo} testId="burn-video-slot" />
            <FileSlot icon={<Captions className="size-4" />} label={t("subtitleBurn.addSubtitle")} path={subtitlePath} clearLabel={t("subtitleBurn.clearSubtitle")} onPick={() => void pickSubtitle()} onClear={clearSubtitle} testId="burn-subtitle-slot" invalid={subtitleProblem !== null || noCues} />
          </div>
          {noCues && (
            <p role="alert" className="-mt-1 truncate px-3 pb-2 text-[12px] text-red-300" data-testid="burn-subtitle-problem">
              {t("subtitleBurn.errors.noCues")}
            </p>
          )}
          {subtitleProblem !== null && (
            <p role="alert" className="-mt-1 truncate px-3 pb-2 text-[12px] text-red-300" title={subtitleProblem.message} data-testid="burn-subtitle-problem">
              {t("subtitleBurn.errors.subtitleUnreadable", { reason: t(cueRefusalReasonKey(subtitleProblem.code)) })}
            </p>
          )}
          <div className="relative min-h-0 flex-1">
            {hasVideo ? (
              <div className="absolute inset-0" data-testid="burn-player">
                <video
                  key={`${videoPath}:${videoGeneration}`}
                  ref={videoRef}
                  src={convertFileSrc(videoPath)}
                  crossOrigin="anonymous"
                  className="absolute inset-0 size-full object-contain"
                  disablePictureInPicture
                  playsInline
                  preload="auto"
                  data-testid="burn-video"
                  onLoadedMetadata={(e) => {
                    const v = e.currentTarget;
                    setDuration(Number.isFinite(v.duration) ? v.duration : 0);
                    // The new video's own position, whatever the old one last reported.
                    setCurrentTime(v.currentTime);
                    setVolume(v.volume);
                    setMuted(v.muted);
                    if (v.videoWidth && v.videoHeight) setVideoSize({ width: v.videoWidth, height: v.videoHeight });
                    setStillFrame(null);
                    logPreviewEvent("video:loaded-metadata");
                    nextFrame(() => void settlePreview("video:loaded-metadata:stabilize"));
                  }}
                  onTimeUpdate={(e) => {
                    setCurrentTime(e.currentTarget.currentTime);
                    if (e.currentTarget.paused) void settlePreview("video:time-update:paused");
                  }}
                  onPlay={() => {
                    setPlaying(true);
                    setStillFrame(null);
                    logPreviewEvent("video:play");
                  }}
                  onPause={() => {
                    setPlaying(false);
                    logPreviewEvent("video:pause");
                    void settlePreview("video:pause:stabilize");
                  }}
                  onVolumeChange={(e) => {
                    setVolume(e.currentTarget.volume);
                    setMuted(e.currentTarget.muted);
                  }}
                  onSeeking={() => logPreviewEvent("video:seeking")}
                  onSeeked={onSeeked}
                  onWaiting={() => logPreviewEvent("video:waiting")}
                  onStalled={() => logPreviewEvent("video:stalled")}
                />
                {preview.stillFrame && !playing && (
                  <img src={preview.stillFrame} alt="" className="pointer-events-none absolute inset-0 size-full object-contain" data-testid="burn-still-frame" />
                )}
                <div ref={overlayRef} className="pointer-events-none absolute inset-0" data-testid="burn-overlay" />
              </div>
            ) : (
              <button
                type="button"
                className="absolute inset-3 flex flex-col items-center justify-center gap-3 rounded-lg border border-dashed border-white/20 text-[14px] text-white/70 hover:border-white/40 hover:text-white"
                onClick={() => void pickBoth()}
                data-testid="burn-add-both"
              >
                <FilePlus2 className="size-8" />
                {t("subtitleBurn.addVideoAndSubtitle")}
              </button>
            )}
          </div>
          <ControlBar
            duration={duration}
            currentTime={currentTime}
            playing={playing}
            volume={volume}
            muted={muted}
            onTogglePlay={togglePlay}
            onSeek={seekTo}
            onVolume={(v) => {
              const video = videoRef.current;
              if (!video) return;
              const clamped = Math.min(1, Math.max(0, v));
              video.volume = clamped;
              video.muted = clamped === 0;
            }}
            onToggleMute={() => {
              if (videoRef.current) videoRef.current.muted = !videoRef.current.muted;
            }}
          />
        </div>
        <div className="flex w-[300px] shrink-0 flex-col gap-3">
          <SubtitleStylePanel
            className="min-h-0 flex-1"
            tab={tab}
            onTabChange={setTab}
            style={style}
            onStyleChange={onStyleChange}
            exportSettings={exportSettings}
            onExportChange={updateExportSettings}
            fonts={fonts}
            fontsLoaded={fontsLoaded}
            resolvedFont={resolvedFont}
            fontStatusKey={fontStatusKey}
            onFontChange={onFontChange}
            presetControls={presetControls}
            onFontPickerToggle={(open) => nextFrame(() => void settlePreview(open ? "font-picker:open:stabilize" : "font-picker:close:stabilize"))}
            isAssLike={isAssLikeFormat(subtitleFormat)}
            overrideAss={overrideAss}
            onOverrideAssChange={setOverrideAss}
            showOutputFolder
            outputFolder={outputDir}
            outputFolderLabel={outputDir ? getFolderName(outputDir) : t("bottomBar.originalDir")}
            onPickOutputFolder={() => void pickOutputDir()}
            onClearOutputFolder={() => setOutputDir("")}
          />
          {/* As wide as the panel's own controls, which sit inside its side margins. */}
          <div className="px-6">
            <Button className="w-full" disabled={!startable} onClick={() => void start()} data-testid="burn-start">
              {starting && <Loader2 className="animate-spin" />}
              {t("subtitleBurn.start")}
            </Button>
          </div>
        </div>
      </div>
      <RecentTasks
        sourceType="subtitle_burn"
        filter="burn"
        emptyTitle={t("workspace.emptyTasks.burn")}
        testId="burn-recent-tasks"
        large
        className="gap-2"
      />
      {nameDialog}
    </div>
  );
}
