import { Ban, Captions, CheckCircle2, Clock, Languages, Loader2, Mic, SkipForward, AlertCircle, XCircle, type LucideIcon } from "lucide-react";
import { cn } from "../../lib/cn";

/** A clock whose hands turn while the group waits; still under reduced motion. */
export function QueuedClock({ className }: { className?: string }) {
  const hand = "animate-spin motion-reduce:animate-none";
  const origin = { transformOrigin: "12px 12px", transformBox: "view-box" as const };
  return (
    <svg viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={2} strokeLinecap="round" className={className} aria-hidden>
      <circle cx="12" cy="12" r="9.5" />
      <line x1="12" y1="12" x2="12" y2="8" className={cn(hand, "[animation-duration:18s]")} style={origin} />
      <line x1="12" y1="12" x2="12" y2="5.5" className={cn(hand, "[animation-duration:3s]")} style={origin} />
    </svg>
  );
}

export const GROUP_STATUS: Record<string, { icon: LucideIcon | typeof QueuedClock; label: string; tint: string }> = {
  queued: { icon: QueuedClock, label: "common:taskStatus.queued", tint: "text-muted-foreground" },
  processing: { icon: Loader2, label: "common:taskStatus.processing", tint: "text-primary" },
  completed: { icon: CheckCircle2, label: "common:taskStatus.completed", tint: "text-success-text" },
  partial: { icon: AlertCircle, label: "common:taskStatus.partial", tint: "text-warning-text" },
  failed: { icon: XCircle, label: "common:taskStatus.failed", tint: "text-destructive-text" },
  cancelled: { icon: Ban, label: "common:taskStatus.cancelled", tint: "text-warning-text" },
};

export const SUBTASK_STATUS: Record<string, { icon: LucideIcon; label: string; tint: string }> = {
  pending: { icon: Clock, label: "common:taskStatus.pending", tint: "bg-muted text-muted-foreground" },
  processing: { icon: Loader2, label: "common:taskStatus.processing", tint: "bg-primary/10 text-primary" },
  completed: { icon: CheckCircle2, label: "common:taskStatus.completed", tint: "bg-success/10 text-success-text" },
  failed: { icon: XCircle, label: "common:taskStatus.failed", tint: "bg-destructive/10 text-destructive-text" },
  skipped: { icon: SkipForward, label: "common:taskStatus.skipped", tint: "bg-muted text-muted-foreground" },
  cancelled: { icon: Ban, label: "common:taskStatus.cancelled", tint: "bg-muted text-muted-foreground" },
};

export function moduleIcon(primaryType: string): LucideIcon {
  if (primaryType === "translate") return Languages;
  if (primaryType === "burn_in") return Captions;
  return Mic;
}
