import type { ComponentProps, Ref } from "react";
import { ScrollArea as ScrollPrimitive } from "radix-ui";
import { cn } from "../../lib/cn";

export function ScrollArea({
  className,
  children,
  hideScrollbar = false,
  viewportRef,
  ...props
}: ComponentProps<typeof ScrollPrimitive.Root> & { hideScrollbar?: boolean; viewportRef?: Ref<HTMLDivElement> }) {
  return (
    <ScrollPrimitive.Root className={cn("relative overflow-hidden", className)} {...props}>
      <ScrollPrimitive.Viewport ref={viewportRef} className="size-full rounded-[inherit]">
        {children}
      </ScrollPrimitive.Viewport>
      {!hideScrollbar && (
        <ScrollPrimitive.Scrollbar orientation="vertical" className="flex w-2.5 touch-none p-px select-none">
          <ScrollPrimitive.Thumb className="relative flex-1 rounded-full bg-border/60 hover:bg-border" />
        </ScrollPrimitive.Scrollbar>
      )}
      <ScrollPrimitive.Corner />
    </ScrollPrimitive.Root>
  );
}
