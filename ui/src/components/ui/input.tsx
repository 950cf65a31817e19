import type { ComponentProps } from "react";
import { cn } from "../../lib/cn";

export function Input({ className, type, ...props }: ComponentProps<"input">) {
  return (
    <input
      type={type}
      data-slot="input"
      className={cn(
        "h-10 w-full rounded-md border-0 bg-muted/60 px-3.5 py-2 text-base text-foreground placeholder:text-muted-foreground/70 hover:bg-muted/80 focus:bg-muted focus-visible:ring-1 focus-visible:ring-primary/30 disabled:cursor-not-allowed disabled:opacity-50 md:text-sm",
        className,
      )}
      {...props}
    />
  );
}

export function CompactInput({ className, ...props }: ComponentProps<"input">) {
  return <Input className={cn("h-8 px-3 text-[13px] md:text-[13px]", className)} {...props} />;
}
