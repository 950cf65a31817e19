import type { ReactNode } from "react";
import { X } from "lucide-react";
import { getFileName } from "../../../bridge/files";
import { cn } from "../../../lib/cn";
import { nameParts } from "./rules";

/** One of the two slots on top of the preview: the label, or the chosen file with a clear button. */
export function FileSlot(props: {
  icon: ReactNode;
  label: string;
  path: string;
  clearLabel: string;
  onPick(): void;
  onClear(): void;
  testId: string;
  /** The chosen file cannot be used: the slot is marked and the reason shows below it. */
  invalid?: boolean;
}) {
  const name = getFileName(props.path);
  const { head, tail } = nameParts(name);
  return (
    <div
      className={cn(
        "flex h-9 min-w-0 flex-1 items-center rounded-md border border-white/10 bg-black/30 text-[13px] text-white/90",
        props.path && "border-white/20",
        props.invalid && "border-red-400/70",
      )}
      data-testid={props.testId}
      data-invalid={props.invalid ? "true" : undefined}
    >
      <button type="button" className="flex min-w-0 flex-1 items-center gap-2 px-3 py-1.5 text-left" onClick={props.onPick} title={props.path || undefined}>
        <span className="shrink-0 text-white/70">{props.icon}</span>
        {props.path ? (
          <span className="flex min-w-0" data-testid={`${props.testId}-name`}>
            <span className="truncate">{head}</span>
            {tail && <span className="shrink-0">{tail}</span>}
          </span>
        ) : (
          <span className="truncate">{props.label}</span>
        )}
      </button>
      {props.path && (
        <button type="button" className="mr-1 rounded p-1 text-white/60 hover:bg-white/10 hover:text-white" aria-label={props.clearLabel} title={props.clearLabel} onClick={props.onClear}>
          <X className="size-3.5" />
        </button>
      )}
    </div>
  );
}
