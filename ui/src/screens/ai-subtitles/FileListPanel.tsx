import { memo, useCallback, useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { useTranslation } from "react-i18next";
import { useVirtualizer } from "@tanstack/react-virtual";
import { File, FileAudio, FileText, FileVideo, Plus, X } from "lucide-react";
import { getFileName } from "../../bridge/files";
import { Button } from "../../components/ui/button";
import { Tooltip, TooltipContent, TooltipTrigger } from "../../components/ui/tooltip";
import { cn } from "../../lib/cn";
import { fileKind, formatDurationMs, moveEntry, reorderTarget, type FileKind, type MediaFileInfo } from "./fileFormat";

export const FILE_ROW_HEIGHT = 44;
const OVERSCAN = 8;

const KIND_ICON: Record<FileKind, typeof File> = { video: FileVideo, audio: FileAudio, subtitle: FileText, other: File };

interface Drag {
  from: number;
  target: number;
  /** Where the row was grabbed, from its top edge. */
  grabY: number;
  left: number;
  width: number;
  clientY: number;
  /** The list's top edge (client coordinates) when the drag began. */
  originTop: number;
}

interface RowProps {
  path: string;
  index: number;
  durationMs: number | undefined;
  showDuration: boolean;
  dragged?: boolean;
  floating?: boolean;
  removeLabel: string;
  onRemove?: (index: number) => void;
  onGrab?: (index: number, e: ReactPointerEvent<HTMLDivElement>) => void;
}

const FileRow = memo(function FileRow({ path, index, durationMs, showDuration, dragged, floating, removeLabel, onRemove, onGrab }: RowProps) {
  const Icon = KIND_ICON[fileKind(path)];
  return (
    <div
      data-testid={floating ? "file-row-floating" : "file-row"}
      data-path={path}
      title={path}
      onPointerDown={onGrab ? (e) => onGrab(index, e) : undefined}
      style={{ height: FILE_ROW_HEIGHT, opacity: dragged ? 0.3 : floating ? 0.78 : undefined }}
      className={cn(
        "flex items-center gap-2.5 rounded-lg px-3 select-none",
        floating ? "border bg-card shadow-lg" : "hover:bg-muted/50",
        !floating && "cursor-grab",
      )}
    >
      <Icon className="size-4 shrink-0 text-muted-foreground" />
      <span className="min-w-0 flex-1 truncate text-[13px]">{getFileName(path)}</span>
      {showDuration && (
        <span data-testid="file-duration" className="shrink-0 font-mono text-xs text-muted-foreground tabular-nums">
          {formatDurationMs(durationMs)}
        </span>
      )}
      <Tooltip delayDuration={300}>
        <TooltipTrigger asChild>
          <Button
            variant="ghost"
            size="icon-xs"
            aria-label={removeLabel}
            onPointerDown={(e) => e.stopPropagation()}
            onClick={() => onRemove?.(index)}
          >
            <X className="size-3.5" />
          </Button>
        </TooltipTrigger>
        <TooltipContent>{removeLabel}</TooltipContent>
      </Tooltip>
    </div>
  );
});

export interface FileListPanelProps {
  files: string[];
  onFilesChange: (paths: string[]) => void;
  isDraggingExternal: boolean;
  fileInfos: MediaFileInfo[];
  showDuration: boolean;
  onAddFiles?: () => void;
}

export function FileListPanel({ files, onFilesChange, isDraggingExternal, fileInfos, showDuration, onAddFiles }: FileListPanelProps) {
  const { t } = useTranslation("transcription");
  const scrollRef = useRef<HTMLDivElement>(null);
  const [drag, setDrag] = useState<Drag | null>(null);
  const durations = useMemo(() => new Map(fileInfos.map((i) => [i.path, i.duration_ms])), [fileInfos]);
  const shown = useMemo(() => (drag ? moveEntry(files, drag.from, drag.target) : files), [files, drag]);

  const virtualizer = useVirtualizer({
    count: shown.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => FILE_ROW_HEIGHT,
    overscan: OVERSCAN,
    getItemKey: (i) => shown[i],
  });

  const filesRef = useRef(files);
  filesRef.current = files;
  const changeRef = useRef(onFilesChange);
  changeRef.current = onFilesChange;

  const remove = useCallback((index: number) => {
    changeRef.current(filesRef.current.filter((_, i) => i !== index));
  }, []);

  // Row places come from the fixed row height, taken when the drag starts; nothing is measured.
  const grab = useCallback((index: number, e: ReactPointerEvent<HTMLDivElement>) => {
    if (e.button !== 0 || !scrollRef.current) return;
    e.preventDefault();
    const row = e.currentTarget.getBoundingClientRect();
    const list = scrollRef.current;
    const listTop = list.getBoundingClientRect().top;
    setDrag({
      from: index,
      target: index,
      grabY: e.clientY - row.top,
      left: row.left,
      width: row.width,
      clientY: e.clientY,
      originTop: listTop,
    });
  }, []);

  const dragging = drag !== null;
  useEffect(() => {
    if (!dragging) return;
    const move = (e: PointerEvent) => {
      setDrag((d) => {
        if (!d) return d;
        // Content coordinates: the list may scroll under a held row.
        const y = e.clientY - d.originTop + (scrollRef.current?.scrollTop ?? 0);
        const target = reorderTarget(y, filesRef.current.length, FILE_ROW_HEIGHT);
        return target === d.target && e.clientY === d.clientY ? d : { ...d, target, clientY: e.clientY };
      });
    };
    const up = () => {
      setDrag((d) => {
        if (d && d.from !== d.target) changeRef.current(moveEntry(filesRef.current, d.from, d.target));
        return null;
      });
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    window.addEventListener("pointercancel", up);
    return () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      window.removeEventListener("pointercancel", up);
    };
  }, [dragging]);

  const removeLabel = t("actions.remove");
  const draggedPath = drag ? files[drag.from] : null;

  return (
    <div className={cn("flex min-h-0 flex-1 flex-col gap-2", isDraggingExternal && "opacity-60")} data-testid="file-list">
      <div className="flex items-center justify-between px-1">
        <span className="text-[13px] text-muted-foreground" data-testid="file-count">
          {t("workspace.fileCount", { count: files.length })}
        </span>
        <div className="flex gap-1.5">
          {onAddFiles && (
            <Button variant="flat" size="sm" onClick={onAddFiles}>
              <Plus className="size-3.5" />
              {t("actions.addFiles")}
            </Button>
          )}
          <Button variant="ghost" size="sm" onClick={() => onFilesChange([])}>
            {t("actions.clear")}
          </Button>
        </div>
      </div>
      <div ref={scrollRef} className="min-h-0 flex-1 overflow-y-auto" data-testid="file-scroll">
        <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
          {virtualizer.getVirtualItems().map((v) => {
            const path = shown[v.index];
            return (
              <div key={v.key} style={{ position: "absolute", top: 0, left: 0, right: 0, transform: `translateY(${v.start}px)` }}>
                <FileRow
                  path={path}
                  index={drag ? -1 : v.index}
                  durationMs={durations.get(path)}
                  showDuration={showDuration}
                  dragged={path === draggedPath}
                  removeLabel={removeLabel}
                  onRemove={remove}
                  onGrab={drag ? undefined : grab}
                />
              </div>
            );
          })}
        </div>
      </div>
      {drag && draggedPath !== null && (
        <div className="pointer-events-none fixed z-50" style={{ left: drag.left, width: drag.width, top: drag.clientY - drag.grabY }}>
          <FileRow path={draggedPath} index={drag.from} durationMs={durations.get(draggedPath)} showDuration={showDuration} floating removeLabel={removeLabel} />
        </div>
      )}
    </div>
  );
}
