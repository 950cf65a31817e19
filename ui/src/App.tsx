import { useEffect, useState } from "react";
import { Minus, Square, Copy, X } from "lucide-react";
import { getCurrentWindow, installDragRegions, invoke, isDesktopShell } from "./lib/shell";

interface AppVersionInfo {
  version: string;
  build_stamp: string | null;
  display_version: string;
}

interface Envelope<T> {
  success: boolean;
  data: T | null;
  error: { code?: string; message?: string } | null;
}

// The window's own title bar (the window has no native one): a drag region with the window
// buttons at its end.
function TitleBar() {
  const [maximized, setMaximized] = useState(false);

  useEffect(() => {
    if (!isDesktopShell()) return;
    const win = getCurrentWindow();
    const refresh = () =>
      win
        .isMaximized()
        .then(setMaximized)
        .catch((e) => console.error("Failed to check window state:", e));
    refresh();
    let unlisten: (() => void) | undefined;
    let gone = false;
    win
      .onResized(refresh)
      .then((u) => (gone ? u() : (unlisten = u)))
      .catch(() => {});
    const stopDrag = installDragRegions();
    return () => {
      gone = true;
      unlisten?.();
      stopDrag();
    };
  }, []);

  const toggle = async () => {
    if (!isDesktopShell()) return;
    const win = getCurrentWindow();
    try {
      const now = await win.isMaximized();
      await (now ? win.unmaximize() : win.maximize());
      setMaximized(!now);
    } catch (e) {
      console.error("Failed to maximize window:", e);
    }
  };

  const button =
    "window-control-btn flex h-full w-[46px] items-center justify-center text-neutral-600 hover:bg-black/[0.06]";
  return (
    <div className="flex h-[38px] select-none border-b border-neutral-200 bg-white" data-drag-region>
      <div className="flex w-16 items-center justify-center bg-neutral-100" data-drag-region>
        <img src="/icon-32x32.png" alt="Tarnwick" width={16} height={16} />
      </div>
      <div className="flex-1" data-drag-region />
      <div className="window-controls flex h-full">
        <button
          aria-label="Minimize"
          className={button}
          onClick={() => isDesktopShell() && getCurrentWindow().minimize().catch((e) => console.error("Failed to minimize window:", e))}
        >
          <Minus size={12} />
        </button>
        <button aria-label={maximized ? "Restore" : "Maximize"} className={button} onClick={toggle}>
          {maximized ? <Copy size={12} /> : <Square size={12} />}
        </button>
        <button
          aria-label="Close"
          id="window-close"
          className={`${button} hover:!bg-[#e81123] hover:text-white`}
          onClick={() => isDesktopShell() && getCurrentWindow().close().catch((e) => console.error("Failed to close window:", e))}
        >
          <X size={12} />
        </button>
      </div>
    </div>
  );
}

// A first page until the screens arrive: the product and its version, as the back end reports it.
export function App() {
  const [version, setVersion] = useState<string | null>(null);
  const [problem, setProblem] = useState<string | null>(null);

  useEffect(() => {
    if (!isDesktopShell()) {
      setProblem("Not running in the desktop shell");
      return;
    }
    invoke<Envelope<AppVersionInfo>>("get_app_version_info")
      .then((reply) => {
        if (reply.success && reply.data) setVersion(reply.data.display_version);
        else setProblem(reply.error?.message || "Failed to read the version");
      })
      .catch((e) => setProblem(String(e)));
  }, []);

  return (
    <div className="flex h-full flex-col bg-neutral-50 text-neutral-900">
      <TitleBar />
      <main className="flex flex-1 flex-col items-center justify-center gap-3">
        <img src="/icon-32x32.png" alt="" width={64} height={64} className="[image-rendering:pixelated]" />
        <h1 className="text-3xl font-semibold tracking-tight">Tarnwick</h1>
        {version && (
          <p id="app-version" className="text-sm text-neutral-500">
            Version {version}
          </p>
        )}
        {problem && (
          <p id="app-problem" className="text-sm text-red-600">
            {problem}
          </p>
        )}
      </main>
    </div>
  );
}
