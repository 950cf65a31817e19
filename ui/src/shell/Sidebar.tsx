import { useTranslation } from "react-i18next";
import type { ModuleId } from "../lib/modules";
import { cn } from "../lib/cn";
import { Button } from "../components/ui/button";
import { Kbd, Tooltip, TooltipContent, TooltipTrigger } from "../components/ui/tooltip";
import { useNavigationStore } from "../stores/navigation";
import { SETTINGS_ENTRY, TASK_CENTER_ENTRY, WORKSPACE_MODULES, badgeText, shortcutHint, type ModuleEntry } from "./modules";

function SidebarButton({
  entry,
  active,
  badge,
  onSelect,
}: {
  entry: ModuleEntry;
  active: boolean;
  badge?: string | null;
  onSelect: () => void;
}) {
  const { t } = useTranslation("common");
  const label = t(entry.labelKey);
  const hint = shortcutHint(entry.id);
  const Icon = entry.icon;
  return (
    <Tooltip delayDuration={200}>
      <TooltipTrigger asChild>
        <Button
          variant="ghost"
          size="icon"
          aria-label={label}
          aria-current={active ? "page" : undefined}
          data-module={entry.id}
          onClick={onSelect}
          className={cn(
            "relative size-10",
            active
              ? "bg-primary/10 text-primary hover:bg-primary/[0.13]"
              : "text-muted-foreground hover:bg-foreground/[0.04] hover:text-foreground",
          )}
        >
          <Icon className="size-[18px]" />
          {badge && (
            <span
              data-testid="task-badge"
              className="absolute -top-1 -right-1 flex h-4 min-w-4 items-center justify-center rounded-full bg-primary px-1 text-[10px] leading-none font-semibold text-primary-foreground"
            >
              {badge}
            </span>
          )}
        </Button>
      </TooltipTrigger>
      <TooltipContent side="right" sideOffset={8} className="flex items-center gap-2">
        <span>{label}</span>
        {hint && <Kbd>{hint}</Kbd>}
      </TooltipContent>
    </Tooltip>
  );
}

export function Sidebar({ activeModule, activeTaskCount }: { activeModule: ModuleId; activeTaskCount: number }) {
  const setActiveModule = useNavigationStore((s) => s.setActiveModule);
  const navigateToTaskCenter = useNavigationStore((s) => s.navigateToTaskCenter);
  return (
    <nav className="relative z-20 flex w-16 shrink-0 flex-col bg-sidebar" aria-label="Modules">
      <div className="h-5 shrink-0" />
      <div className="flex flex-1 flex-col items-center gap-2 px-2 pt-4 pb-6">
        {WORKSPACE_MODULES.map((entry) => (
          <SidebarButton
            key={entry.id}
            entry={entry}
            active={activeModule === entry.id}
            onSelect={() => setActiveModule(entry.id)}
          />
        ))}
        <SidebarButton
          entry={TASK_CENTER_ENTRY}
          active={activeModule === "task-center"}
          badge={badgeText(activeTaskCount)}
          onSelect={() => navigateToTaskCenter("all")}
        />
        <div className="flex-1" />
        <SidebarButton
          entry={SETTINGS_ENTRY}
          active={activeModule === "settings"}
          onSelect={() => setActiveModule("settings")}
        />
      </div>
    </nav>
  );
}
