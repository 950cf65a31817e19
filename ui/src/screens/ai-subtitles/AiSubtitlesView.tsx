import { Suspense, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Upload } from "lucide-react";
import {
  AlertDialog,
  AlertDialogAction,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from "../../components/ui/alert-dialog";
import { afterFirstPaint } from "../../lib/afterFirstPaint";
import { cn } from "../../lib/cn";
import { lazyPart } from "../../lib/lazyPart";
import { getCurrentWindow, isDesktopShell, openDialog } from "../../lib/shell";
import { useAiSubtitlesStore, useAiWorkspacesStore, workspaceFile, type WorkspaceFile, type WorkspaceKey } from "../../stores/aiSubtitles";
import { MEDIA_EXTENSIONS, SUBTITLE_EXTENSIONS, isAudioFile, isMediaFile, isSubtitleFile } from "../../stores/aiSubtitles/tables";
import { useNavigationStore } from "../../stores/navigation";
import { RecentTasks } from "../tasks/RecentTasks";
import { earlyApiKeyStatuses, readApiKeyStatuses, sameStatuses, type ApiKeyStatuses } from "./apiKeys";
import { SUBMISSION, submitWorkspace } from "./submit";
import { TranscribeSettingsForm } from "./TranscribeSettingsForm";
import { TranslateSettingsForm } from "./TranslateSettingsForm";
import { useFileInfos } from "./useFileInfos";
import { admitByName, checkEncodings, isAssLike } from "./translateDoor";

export type { WorkspaceKey };

const EMPTY: WorkspaceFile[] = [];

// A start has no files yet: the list comes after the first paint, before the first file can.
const FileListPanel = lazyPart(() => import("./FileListPanel").then((m) => m.FileListPanel));

export function AiSubtitlesView({ workspace = "transcribe" }: { workspace?: WorkspaceKey }) {
  const { t } = useTranslation("transcription");
  const moduleId = `ai-${workspace}` as const;
  const isActive = useNavigationStore((s) => s.activeModule === moduleId);
  const files = useAiWorkspacesStore((s) => s.fileLists[workspace] ?? EMPTY);
  const paths = useMemo(() => files.map((f) => f.path), [files]);
  const isTranscribe = workspace === "transcribe";
  const { fileInfos, probe } = useFileInfos();
  const [isDraggingExternal, setIsDraggingExternal] = useState(false);
  // The start-up read fills it at once; the workspace reads again whenever it becomes active.
  const [statuses, setStatuses] = useState<ApiKeyStatuses | null>(earlyApiKeyStatuses);
  const [rejectOpen, setRejectOpen] = useState(false);
  const [submitting, setSubmitting] = useState(false);

  useEffect(() => afterFirstPaint(() => void FileListPanel.preload()), []);

  useEffect(() => {
    useAiSubtitlesStore
      .getState()
      .ensureTaskGroupsLoaded()
      .catch((e) => console.error("Failed to load task groups:", e));
  }, []);

  const refreshApiKeyStatuses = useCallback(async () => {
    const read = await readApiKeyStatuses();
    // An unchanged answer keeps the state, so the screen is not rendered again for it.
    if (read) setStatuses((was) => (was && sameStatuses(was, read) ? was : read));
    return read;
  }, []);

  // The screen the window opens on already has the start-up read's answer: its first activation
  // does not ask again (three key reads beside the first paint).
  const startRead = useRef(isActive && statuses !== null);
  useEffect(() => {
    if (!isActive || !isDesktopShell()) return;
    if (startRead.current) startRead.current = false;
    else void refreshApiKeyStatuses();
  }, [isActive, refreshApiKeyStatuses]);

  const add = useCallback(
    (picked: string[]) => {
      // The store skips paths already listed; one batch may also name a path twice.
      const unique = [...new Set(picked)];
      const chosen = isTranscribe ? unique : admitByName(unique, t);
      if (chosen.length === 0) return;
      const listed = new Set(useAiWorkspacesStore.getState().fileLists[workspace].map((f) => f.path));
      useAiWorkspacesStore.getState().addFiles(workspace, chosen.map(workspaceFile));
      if (isTranscribe) probe(chosen);
      else if (isDesktopShell()) void checkEncodings(chosen.filter((p) => !listed.has(p)), t);
    },
    [workspace, isTranscribe, probe, t],
  );

  const addByDialog = useCallback(async () => {
    try {
      const picked = await openDialog({
        multiple: true,
        filters: [{ name: t("dialog.mediaFiles"), extensions: [...(isTranscribe ? MEDIA_EXTENSIONS : SUBTITLE_EXTENSIONS)] }],
      });
      if (!picked) return;
      add(Array.isArray(picked) ? picked : [picked]);
    } catch (e) {
      console.error("Failed to open file dialog:", e);
    }
  }, [add, isTranscribe, t]);

  const onDrop = useRef<(dropped: string[]) => void>(() => {});
  onDrop.current = (dropped) => {
    if (isTranscribe) {
      add(dropped.filter(isMediaFile));
    } else if (dropped.some(isMediaFile)) {
      setRejectOpen(true);
    } else {
      add(dropped.filter((p) => isSubtitleFile(p) || isAssLike(p)));
    }
  };

  // Only the shown workspace takes drops; the subscription ends when another module is shown.
  useEffect(() => {
    if (!isActive || !isDesktopShell()) return;
    let dragging = false;
    let unlisten: (() => void) | undefined;
    let ended = false;
    getCurrentWindow()
      .onDragDropEvent(({ payload }) => {
        if (payload.type === "enter" || payload.type === "over") {
          dragging = true;
          setIsDraggingExternal(true);
        } else if (payload.type === "leave") {
          dragging = false;
          setIsDraggingExternal(false);
        } else if (payload.type === "drop") {
          const was = dragging;
          dragging = false;
          setIsDraggingExternal(false);
          if (!was || !payload.paths || payload.paths.length === 0) return;
          onDrop.current(payload.paths);
        }
      })
      .then((u) => (ended ? u() : (unlisten = u)))
      .catch((e) => console.error("Failed to listen to file drops:", e));
    return () => {
      ended = true;
      unlisten?.();
      setIsDraggingExternal(false);
    };
  }, [isActive]);

  const onFilesChange = useCallback(
    (next: string[]) => {
      const byPath = new Map(useAiWorkspacesStore.getState().fileLists[workspace].map((f) => [f.path, f]));
      useAiWorkspacesStore.getState().setFiles(workspace, next.map((p) => byPath.get(p) ?? workspaceFile(p)));
    },
    [workspace],
  );

  const submit = useCallback(async () => {
    setSubmitting(true);
    try {
      await submitWorkspace(workspace, t);
    } finally {
      setSubmitting(false);
    }
  }, [workspace, t]);

  const hasAudioInput = isTranscribe && paths.some(isAudioFile);
  const formProps = {
    submitDisabled: files.length === 0,
    submitting,
    apiKeyStatuses: statuses,
    refreshApiKeyStatuses,
    onConfigureApiKeys: () => useNavigationStore.getState().navigateToSettings("api-keys"),
    onSubmit: submit,
  };

  return (
    <section className="flex h-full min-h-0 w-full flex-col gap-4 px-6 py-5" data-screen={moduleId}>
      <h1 className="sr-only">{isTranscribe ? t("common:nav.aiTranscribe") : t("common:nav.aiTranslate")}</h1>
      <div className="flex min-h-0 flex-1 gap-5">
        <div className="relative flex min-h-0 min-w-0 flex-1 flex-col rounded-xl border bg-card p-3" data-testid="file-area">
          {files.length === 0 ? (
            <button
              type="button"
              data-testid="drop-area"
              onClick={() => void addByDialog()}
              className={cn(
                "flex flex-1 flex-col items-center justify-center gap-2 rounded-lg border-2 border-dashed text-center transition-colors",
                isDraggingExternal ? "border-primary bg-primary/5" : "border-border hover:bg-muted/40",
              )}
            >
              <Upload className="size-7 text-muted-foreground" />
              <span className="text-sm font-medium">{t(`workspace.dropHints.${workspace}`)}</span>
              <span className="text-xs text-muted-foreground">{t(`toolInfo.${workspace}.formats`)}</span>
            </button>
          ) : (
            <Suspense fallback={null}>
              <FileListPanel
                files={paths}
                onFilesChange={onFilesChange}
                isDraggingExternal={isDraggingExternal}
                fileInfos={fileInfos}
                showDuration={isTranscribe}
                onAddFiles={() => void addByDialog()}
              />
            </Suspense>
          )}
          {isDraggingExternal && (
            <div
              data-testid="drop-overlay"
              className="pointer-events-none absolute inset-0 flex items-center justify-center rounded-xl bg-primary/10 text-sm font-medium text-primary"
            >
              {t("fileList.dropToAdd")}
            </div>
          )}
        </div>
        <aside className="flex min-h-0 w-[360px] shrink-0 flex-col rounded-xl border bg-card p-4">
          {isTranscribe ? (
            <TranscribeSettingsForm {...formProps} submitLabel={t("actions.start")} hasAudioInput={hasAudioInput} />
          ) : (
            <TranslateSettingsForm {...formProps} submitLabel={t("actions.startTranslate")} />
          )}
        </aside>
      </div>
      <RecentTasks
        sourceType={SUBMISSION[workspace].sourceType}
        filter={workspace}
        emptyTitle={t(`workspace.emptyTasks.${workspace}`)}
        testId="recent-tasks"
        className="shrink-0 gap-1.5"
      />
      <AlertDialog open={rejectOpen} onOpenChange={setRejectOpen}>
        <AlertDialogContent data-testid="reject-alert">
          <AlertDialogHeader>
            <AlertDialogTitle>{t("rejection.unsupportedType")}</AlertDialogTitle>
            <AlertDialogDescription className="whitespace-pre-line">
              {`${t("rejection.translateHint")}\n${t("rejection.translateAction")}`}
            </AlertDialogDescription>
          </AlertDialogHeader>
          <AlertDialogFooter>
            <AlertDialogAction>{t("actions.confirm")}</AlertDialogAction>
          </AlertDialogFooter>
        </AlertDialogContent>
      </AlertDialog>
    </section>
  );
}
