// The screens chunk: the application root, loaded by the bootstrap.
import { TooltipProvider } from "./components/ui/tooltip";
import { ThemeProvider } from "./theme/theme";
import { AppShell } from "./shell/AppShell";
import { Toaster } from "./bridge/Toaster";
import { isDesktopShell } from "./lib/shell";
import { subscribeTaskEvents, useAiSubtitlesStore } from "./stores/aiSubtitles";
import { readApiKeyStatusesEarly } from "./screens/ai-subtitles/apiKeys";

// What the first screen shows from the back end, asked for as soon as the screens are loaded
// so that their first render already has it (the bootstrap waits a moment for these).
// The task events are listened to before that first list is read, so no change falls between them.
if (isDesktopShell()) void subscribeTaskEvents();
export const firstReads: Promise<unknown> | undefined = isDesktopShell()
  ? Promise.allSettled([useAiSubtitlesStore.getState().ensureTaskGroupsLoaded(), readApiKeyStatusesEarly()])
  : undefined;

export function App() {
  return (
    <ThemeProvider defaultTheme="system" storageKey="tarnwick-ui-theme">
      <TooltipProvider>
        <AppShell />
        <Toaster />
      </TooltipProvider>
    </ThemeProvider>
  );
}
