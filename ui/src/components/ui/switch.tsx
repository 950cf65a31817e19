import type { ComponentProps, MouseEvent } from "react";
import { cn } from "../../lib/cn";

export type SwitchProps = Omit<ComponentProps<"button">, "onChange"> & {
  checked?: boolean;
  onCheckedChange?: (checked: boolean) => void;
};

/** A controlled on/off button: it keeps no state and reports the opposite of `checked`. */
export function Switch({ checked = false, onCheckedChange, onClick, disabled, type = "button", className, ...props }: SwitchProps) {
  const state = checked ? "checked" : "unchecked";
  const handleClick = (e: MouseEvent<HTMLButtonElement>) => {
    onClick?.(e);
    if (e.defaultPrevented || disabled) return;
    onCheckedChange?.(!checked);
  };
  return (
    <button
      type={type}
      role="switch"
      aria-checked={checked}
      data-state={state}
      disabled={disabled}
      onClick={handleClick}
      className={cn(
        "inline-flex h-[22px] w-10 shrink-0 items-center rounded-full p-0.5 transition-colors duration-200 focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-offset-2 disabled:cursor-not-allowed disabled:opacity-50",
        checked ? "bg-primary" : "bg-muted-foreground/25",
        className,
      )}
      {...props}
    >
      <span
        data-state={state}
        className={cn(
          "block size-[18px] rounded-full bg-white shadow-sm transition-transform duration-200",
          checked ? "translate-x-[18px]" : "translate-x-0",
        )}
      />
    </button>
  );
}
