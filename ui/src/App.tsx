// The screens chunk: the application root, loaded by the bootstrap.
import { TooltipProvider } from "./components/ui/tooltip";
import { ThemeProvider } from "./theme/theme";
import { AppShell } from "./shell/AppShell";
import { Toaster } from "./bridge/Toaster";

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
