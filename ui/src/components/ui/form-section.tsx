import type { ReactNode } from "react";
import { cn } from "../../lib/cn";

export function FormSection({
  label,
  description,
  action,
  children,
  className,
  contentClassName,
}: {
  label: ReactNode;
  description?: ReactNode;
  action?: ReactNode;
  children?: ReactNode;
  className?: string;
  contentClassName?: string;
}) {
  return (
    <section className={cn("flex flex-col gap-1", className)}>
      <div className="flex h-4 items-center justify-between">
        <span className="text-xs leading-4 font-medium text-muted-foreground">{label}</span>
        {action}
      </div>
      {description && <p className="text-xs leading-5 text-muted-foreground/80">{description}</p>}
      <div className={contentClassName}>{children}</div>
    </section>
  );
}
