import { createContext, useContext, useEffect, useState, type ComponentType, type ReactNode } from "react";
import { afterFirstPaint } from "../../lib/afterFirstPaint";
import { cn } from "../../lib/cn";

export interface SegmentedTab {
  value: string;
  label: ReactNode;
  icon?: ComponentType<{ className?: string }>;
}

const SegmentedValue = createContext<string | undefined>(undefined);

export function SegmentedTabs({
  value,
  onValueChange,
  tabs,
  children,
  className,
  barClassName,
}: {
  value: string;
  onValueChange: (value: string) => void;
  tabs: SegmentedTab[];
  children?: ReactNode;
  className?: string;
  barClassName?: string;
}) {
  const n = Math.max(tabs.length, 1);
  const found = tabs.findIndex((t) => t.value === value);
  const i = found < 0 ? 0 : found;
  return (
    <div className={cn("flex min-h-0 flex-1 flex-col", className)}>
      <div className={cn("px-6 pb-1.5", barClassName)}>
        <div
          className="relative grid rounded-lg bg-muted/60 p-1"
          style={{ gridTemplateColumns: `repeat(${n}, minmax(0, 1fr))` }}
          role="tablist"
        >
          <div
            data-testid="segmented-indicator"
            aria-hidden
            className="absolute top-1 bottom-1 rounded-sm bg-primary shadow-sm transition-[left] duration-300 ease-out"
            style={{ left: `calc(4px + ${i} * (100% - 8px) / ${n})`, width: `calc((100% - 8px) / ${n})` }}
          />
          {tabs.map((tab) => {
            const selected = tab.value === value;
            const Icon = tab.icon;
            return (
              <button
                key={tab.value}
                type="button"
                role="tab"
                aria-selected={selected}
                data-state={selected ? "active" : "inactive"}
                onClick={() => onValueChange(tab.value)}
                className={cn(
                  "relative z-[1] flex min-w-0 items-center justify-center gap-1.5 py-1.5 text-[13px] font-medium",
                  // The selected segment is a primary fill: a card-coloured one was 1.05:1 on the dark track.
                  selected ? "text-primary-foreground" : "text-muted-foreground hover:text-foreground",
                )}
              >
                {Icon && <Icon className="size-3.5 shrink-0" />}
                <span className="truncate">{tab.label}</span>
              </button>
            );
          })}
        </div>
      </div>
      <SegmentedValue.Provider value={value}>
        <div className="flex min-h-0 flex-1 flex-col">{children}</div>
      </SegmentedValue.Provider>
    </div>
  );
}

export function TabPane({ value, children, className }: { value: string; children?: ReactNode; className?: string }) {
  const current = useContext(SegmentedValue);
  // A hidden pane's content is drawn once the screen is painted (or at once when chosen), so
  // the first paint does not wait for panes it does not show; it stays drawn from then on.
  const [drawn, setDrawn] = useState(current === value);
  if (!drawn && current === value) setDrawn(true);
  useEffect(() => {
    if (drawn) return;
    let gone = false;
    afterFirstPaint(() => {
      if (!gone) setDrawn(true);
    });
    return () => {
      gone = true;
    };
  }, [drawn]);
  return (
    <div role="tabpanel" hidden={current !== value} className={cn("m-0 min-h-0 flex-1", current !== value && "hidden", className)}>
      {drawn && children}
    </div>
  );
}
