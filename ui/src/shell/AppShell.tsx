import { lazy, Suspense, useEffect, useState, type ReactNode } from "react";
import { ALL_MODULES, resolveDefaultModule, type ModuleId } from "../lib/modules";
import { afterFirstPaint } from "../lib/afterFirstPaint";
import { isDesktopShell } from "../lib/shell";
import { useNavigationStore } from "../stores/navigation";
import { useSettingsStore } from "../stores/settings";
import { bootstrapUpdater } from "../stores/updater";
import { loadBurnFontsCached } from "../bridge/fonts";
import { AiSubtitlesView } from "../screens/ai-subtitles/AiSubtitlesView";
import { selectActiveTaskCount, useAiSubtitlesStore } from "../stores/aiSubtitles";
import { installContextMenuGuard } from "./contextMenu";
import { handleShortcut } from "./shortcuts";
import { Sidebar } from "./Sidebar";
import { TitleBar } from "./TitleBar";

export const MOUNT_ALL_DELAY_MS = 500;

// The screens the window seldom opens on come in chunks of their own, loaded when they are first
// mounted (with the others, shortly after the first screen), so the first screen does not wait
// for their code.
const SubtitleBurnView = lazy(() =>
  import("../screens/subtitle-burn/SubtitleBurnView").then((m) => ({ default: m.SubtitleBurnView })),
);
const SettingsScreen = lazy(() => import("../screens/settings/SettingsScreen").then((m) => ({ default: m.SettingsScreen })));
const TaskCenterScreen = lazy(() =>
  import("../screens/task-center/TaskCenterScreen").then((m) => ({ default: m.TaskCenterScreen })),
);

export const SHELL_READY_MARK = "tarnwick:shell-ready";

function markShellReady(): void {
  const root = document.documentElement;
  if (root.hasAttribute("data-shell-ready")) return;
  root.setAttribute("data-shell-ready", "");
  try {
    performance.mark(SHELL_READY_MARK);
  } catch {
    // marks are a measuring aid only
  }
}

function renderScreen(module: ModuleId): ReactNode {
  if (module === "settings") return <SettingsScreen />;
  if (module === "task-center") return <TaskCenterScreen />;
  if (module === "subtitle-burn") return <SubtitleBurnView />;
  return <AiSubtitlesView workspace={module === "ai-translate" ? "translate" : "transcribe"} />;
}

export function AppShell({ activeTaskCount }: { activeTaskCount?: number }) {
  const activeModule = useNavigationStore((s) => s.activeModule);
  const queuedOrProcessing = useAiSubtitlesStore(selectActiveTaskCount);
  const defaultModule = useSettingsStore((s) => s.defaultModule);
  const [mounted, setMounted] = useState<ReadonlySet<ModuleId>>(() => new Set([resolveDefaultModule(defaultModule)]));

  // The active module is always mounted, from its first render on.
  if (!mounted.has(activeModule)) setMounted(new Set([...mounted, activeModule]));

  // Counted from the first paint, so that mounting the hidden screens (and loading their
  // chunks) never competes with drawing the first one on a slow or busy machine.
  useEffect(() => {
    let gone = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    afterFirstPaint(() => {
      if (!gone) timer = setTimeout(() => setMounted(new Set(ALL_MODULES)), MOUNT_ALL_DELAY_MS);
    });
    return () => {
      gone = true;
      clearTimeout(timer);
    };
  }, []);

  // The window opens on the default module, and a new choice of it switches at once.
  useEffect(() => {
    useNavigationStore.getState().setActiveModule(resolveDefaultModule(defaultModule));
  }, [defaultModule]);

  useEffect(() => {
    const onKeyDown = (e: KeyboardEvent) => handleShortcut(e, useNavigationStore.getState());
    document.addEventListener("keydown", onKeyDown);
    return () => document.removeEventListener("keydown", onKeyDown);
  }, []);

  useEffect(() => {
    if (!isDesktopShell()) return;
    return installContextMenuGuard();
  }, []);

  useEffect(() => {
    // Neither the font list nor the update check shows on the first screen.
    afterFirstPaint(() => {
      if (isDesktopShell()) {
        loadBurnFontsCached().catch((e: { code?: string; message?: string }) =>
          console.warn("[Sub:Burn] Failed to preload subtitle fonts", { code: e?.code, message: e?.message ?? String(e) }),
        );
      }
      bootstrapUpdater().catch((e) => console.error("[App:Update] Updater bootstrap failed:", e));
    });
    markShellReady();
  }, []);

  return (
    <div className="flex h-full flex-col bg-background text-foreground">
      <TitleBar />
      <div className="flex min-h-0 flex-1">
        <Sidebar activeModule={activeModule} activeTaskCount={activeTaskCount ?? queuedOrProcessing} />
        <main className="relative min-w-0 flex-1 overflow-auto" data-testid="content">
          {ALL_MODULES.filter((m) => mounted.has(m)).map((m) => (
            <div key={m} data-module-wrapper={m} style={{ display: m === activeModule ? "contents" : "none" }}>
              <Suspense fallback={null}>{renderScreen(m)}</Suspense>
            </div>
          ))}
        </main>
      </div>
    </div>
  );
}
