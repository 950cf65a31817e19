// The component gallery of the page tests: each case the kit promises, on one page.
import "../index.css";
import { StrictMode, useState } from "react";
import { createRoot } from "react-dom/client";
import { initI18n } from "../i18n";
import { Button } from "../components/ui/button";
import { Switch } from "../components/ui/switch";
import { SegmentedTabs, TabPane } from "../components/ui/segmented-tabs";
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle, DialogTrigger } from "../components/ui/dialog";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "../components/ui/select";
import { TooltipProvider } from "../components/ui/tooltip";
import { Sidebar } from "../shell/Sidebar";

function SwitchCase() {
  const [changes, setChanges] = useState(0);
  return (
    <div data-case="switch" className="flex items-center gap-3">
      <Switch aria-label="guarded" checked onClick={(e) => e.preventDefault()} onCheckedChange={() => setChanges((n) => n + 1)} />
      <span data-testid="switch-changes">{changes}</span>
    </div>
  );
}

function Gallery() {
  const [tab, setTab] = useState("none-of-them");
  return (
    <TooltipProvider>
      <div className="flex h-full overflow-auto">
        <div className="flex gap-2" data-case="badges">
          {[0, 1, 99, 100].map((n) => (
            <div key={n} data-count={n} className="flex h-[420px]">
              <Sidebar activeModule="ai-transcribe" activeTaskCount={n} />
            </div>
          ))}
        </div>
        <div className="flex w-[600px] flex-col gap-6 p-6">
          <div data-case="segmented" className="flex h-32 flex-col">
            <SegmentedTabs
              value={tab}
              onValueChange={setTab}
              tabs={[
                { value: "a", label: "Alpha" },
                { value: "b", label: "Beta" },
                { value: "c", label: "Gamma" },
              ]}
            >
              <TabPane value="a">pane alpha</TabPane>
              <TabPane value="b">pane beta</TabPane>
            </SegmentedTabs>
          </div>
          <SwitchCase />
          <div data-case="button">
            <Button size="icon" className="size-10" aria-label="sized" />
          </div>
          <div data-case="dialog">
            <Dialog>
              <DialogTrigger asChild>
                <Button>Open dialog</Button>
              </DialogTrigger>
              <DialogContent>
                <DialogHeader>
                  <DialogTitle>Dialog</DialogTitle>
                  <DialogDescription>A select inside a dialog</DialogDescription>
                </DialogHeader>
                <Select>
                  <SelectTrigger aria-label="inner select">
                    <SelectValue placeholder="Pick one" />
                  </SelectTrigger>
                  <SelectContent>
                    <SelectItem value="one">One</SelectItem>
                    <SelectItem value="two">Two</SelectItem>
                  </SelectContent>
                </Select>
              </DialogContent>
            </Dialog>
          </div>
        </div>
      </div>
    </TooltipProvider>
  );
}

initI18n();
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Gallery />
  </StrictMode>,
);
