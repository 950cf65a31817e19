import { useEffect, useState } from "react";
import { Copy, Minus, Square, X } from "lucide-react";
import { getCurrentWindow, installDragRegions, isDesktopShell } from "../lib/shell";
import { detectPlatform, type Platform } from "../lib/platform";
import { closeWindow, isWindowMaximized, minimizeWindow, toggleMaximizeWindow } from "./windowOps";

const BUTTON =
  "window-control-btn flex h-full w-[46px] items-center justify-center text-muted-foreground hover:bg-foreground/[0.06] hover:text-foreground";

// The window has no native bar: a 38 px drag region, with our own window buttons off macOS.
// The labels stay English in every language.
export function TitleBar() {
  // Read in the first render: the first paint already has this platform's buttons.
  const [platform] = useState<Platform>(detectPlatform);
  const [maximized, setMaximized] = useState(false);

  useEffect(() => {
    if (!isDesktopShell()) return;
    let gone = false;
    let unlisten: (() => void) | undefined;
    const refresh = () =>
      isWindowMaximized().then((m) => {
        if (!gone) setMaximized(m);
      });
    refresh();
    getCurrentWindow()
      .onResized(refresh)
      .then((u) => (gone ? u() : (unlisten = u)))
      .catch((e) => console.error("Failed to check window state:", e));
    // Pressing a drag region moves the window; a double click toggles maximise (GTK's way too).
    const stopDrag = installDragRegions();
    return () => {
      gone = true;
      unlisten?.();
      stopDrag();
    };
  }, []);

  return (
    <div className="flex h-[38px] shrink-0 select-none" data-testid="title-bar" data-platform={platform}>
      <div className="flex w-16 shrink-0 items-center justify-center bg-sidebar" data-drag-region>
        {platform !== "macos" && <img src="/icon-32x32.png" alt="Tarnwick" width={16} height={16} className="size-4" />}
      </div>
      <div className="flex flex-1 bg-background" data-drag-region>
        <div className="flex-1" />
        {platform !== "macos" && (
          <div className="window-controls flex h-full">
            <button type="button" aria-label="Minimize" className={BUTTON} onClick={() => void minimizeWindow()}>
              <Minus className="size-3" />
            </button>
            <button
              type="button"
              aria-label={maximized ? "Restore" : "Maximize"}
              className={BUTTON}
              onClick={() => void toggleMaximizeWindow().then(setMaximized)}
            >
              {maximized ? <Copy className="size-3" /> : <Square className="size-3" />}
            </button>
            <button
              type="button"
              aria-label="Close"
              id="window-close"
              className={`${BUTTON} hover:!bg-[#e81123] hover:!text-white`}
              onClick={() => void closeWindow()}
            >
              <X className="size-3" />
            </button>
          </div>
        )}
      </div>
    </div>
  );
}
