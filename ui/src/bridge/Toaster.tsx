import { useSyncExternalStore } from "react";
import { X } from "lucide-react";
import { groupToasts, toastQueue } from "./toast";

export function Toaster() {
  const toasts = useSyncExternalStore(
    (cb) => toastQueue.subscribe(cb),
    () => toastQueue.list(),
  );
  const groups = groupToasts(toasts);
  return (
    <div
      className="pointer-events-none fixed right-0 bottom-0 z-[130] flex w-full max-w-[420px] flex-col gap-3 p-4"
      role="region"
      aria-label="Notifications"
      data-testid="toaster"
    >
      {groups.map((g) => {
        const layers = Math.min(g.ids.length - 1, 2);
        return (
          <div key={g.key} className="pointer-events-auto relative" data-toast-group>
            {layers >= 2 && (
              <div className="absolute inset-x-4 -bottom-3 h-full rounded-2xl border bg-card/60" aria-hidden />
            )}
            {layers >= 1 && (
              <div className="absolute inset-x-2 -bottom-1.5 h-full rounded-2xl border bg-card/80" aria-hidden />
            )}
            <div role="status" className="surface-panel relative flex items-start gap-3 rounded-2xl p-4 pr-10 text-sm">
              <div className="min-w-0 flex-1">
                {g.latest.title && <div className="font-semibold text-foreground">{g.latest.title}</div>}
                {g.latest.description && <div className="mt-1 text-muted-foreground">{g.latest.description}</div>}
              </div>
              {g.ids.length > 1 && (
                <span
                  data-testid="toast-count"
                  className="rounded-full bg-muted px-2 py-0.5 text-[11px] font-medium text-muted-foreground"
                >
                  {g.ids.length}
                </span>
              )}
              <button
                type="button"
                aria-label="Close"
                className="absolute top-3 right-3 rounded-md p-1 text-muted-foreground/70 hover:text-foreground"
                onClick={() => toastQueue.remove(...g.ids)}
              >
                <X size={14} />
              </button>
            </div>
          </div>
        );
      })}
    </div>
  );
}
