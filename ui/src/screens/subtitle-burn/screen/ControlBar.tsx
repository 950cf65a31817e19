import { Pause, Play, Volume2, VolumeX } from "lucide-react";
import { useTranslation } from "react-i18next";
import { filledShare, formatClock } from "./rules";

export interface ControlBarProps {
  duration: number;
  currentTime: number;
  playing: boolean;
  volume: number;
  muted: boolean;
  onTogglePlay(): void;
  onSeek(t: number): void;
  onVolume(v: number): void;
  onToggleMute(): void;
}

export function ControlBar(p: ControlBarProps) {
  const { t } = useTranslation("transcription");
  const disabled = !(p.duration > 0);
  const shownVolume = p.muted ? 0 : p.volume;
  const max = disabled ? 0 : p.duration;
  return (
    <div className="flex h-11 items-center gap-3 border-t border-white/10 px-3 text-white/90" data-testid="burn-control-bar">
      <button type="button" className="rounded p-1.5 hover:bg-white/10 disabled:opacity-40" disabled={disabled} onClick={p.onTogglePlay} aria-label={t(p.playing ? "subtitleBurn.player.pause" : "subtitleBurn.player.play")} data-testid="burn-play">
        {p.playing ? <Pause className="size-4" /> : <Play className="size-4" />}
      </button>
      <span className="shrink-0 font-mono text-[12px] tabular-nums" data-testid="burn-clock">
        {formatClock(p.currentTime)} / {formatClock(p.duration)}
      </span>
      <input
        type="range"
        className="subtitle-burn-range subtitle-burn-range--progress min-w-0 flex-1"
        min={0}
        max={max}
        step={0.01}
        value={Math.min(p.currentTime, max)}
        disabled={disabled}
        style={{ "--range-progress": `${filledShare(p.currentTime, 0, max)}%` } as React.CSSProperties}
        onChange={(e) => p.onSeek(Number(e.target.value))}
        aria-label={t("subtitleBurn.player.position")}
        data-testid="burn-progress"
      />
      <div className="subtitle-burn-volume-control relative">
        <button
          type="button"
          className="rounded p-1.5 hover:bg-white/10"
          onClick={p.onToggleMute}
          aria-label={t(p.muted ? "subtitleBurn.player.unmute" : "subtitleBurn.player.mute")}
          data-testid="burn-mute"
        >
          {p.muted || p.volume === 0 ? <VolumeX className="size-4" /> : <Volume2 className="size-4" />}
        </button>
        <div data-testid="burn-volume-popover" className="subtitle-burn-volume-popover absolute bottom-full right-0 mb-1 flex flex-col items-center gap-1 rounded-md bg-neutral-800 p-2 shadow-lg">
            <input
              type="range"
              className="subtitle-burn-range subtitle-burn-range--volume subtitle-burn-range--volume-vertical my-9"
              style={{ "--range-progress": `${filledShare(shownVolume, 0, 1)}%` } as React.CSSProperties}
              min={0}
              max={1}
              step={0.05}
              value={shownVolume}
              onChange={(e) => p.onVolume(Number(e.target.value))}
              aria-label={t("subtitleBurn.player.volume")}
            />
            <span className="text-[11px] tabular-nums">{Math.round(shownVolume * 100)}%</span>
          </div>
      </div>
    </div>
  );
}
