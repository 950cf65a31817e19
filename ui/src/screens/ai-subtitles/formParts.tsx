// Small pieces both settings forms are built from.

import type { ReactNode } from "react";
import { Check, Loader2 } from "lucide-react";
import { Button } from "../../components/ui/button";
import { Checkbox } from "../../components/ui/checkbox";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "../../components/ui/select";
import { cn } from "../../lib/cn";
import { TARGET_LANGUAGES } from "../../stores/aiSubtitles/tables";

export function CheckRow({
  label,
  checked,
  onChange,
  disabled,
  testId,
  className,
}: {
  label: ReactNode;
  checked: boolean;
  onChange: (on: boolean) => void;
  disabled?: boolean;
  testId?: string;
  className?: string;
}) {
  return (
    <label className={cn("flex items-center gap-2 text-[13px]", disabled && "opacity-50", className)}>
      <Checkbox checked={checked} disabled={disabled} data-testid={testId} onCheckedChange={(v) => onChange(v === true)} />
      <span>{label}</span>
    </label>
  );
}

export function FormatChecks({
  formats,
  chosen,
  onToggle,
  testId,
}: {
  formats: readonly { id: string; name: string }[];
  chosen: readonly string[];
  onToggle: (id: string) => void;
  testId: string;
}) {
  return (
    <div className="flex gap-4" data-testid={testId}>
      {formats.map((f) => (
        <CheckRow key={f.id} label={f.name} checked={chosen.includes(f.id)} onChange={() => onToggle(f.id)} testId={`${testId}-${f.id}`} />
      ))}
    </div>
  );
}

export function LanguageSelect({
  value,
  onChange,
  withAuto,
  autoLabel,
  placeholder,
  testId,
}: {
  value: string;
  onChange: (code: string) => void;
  withAuto?: boolean;
  autoLabel?: string;
  placeholder?: string;
  testId: string;
}) {
  return (
    <Select value={value} onValueChange={onChange}>
      <SelectTrigger className="w-full" data-testid={testId} size="sm">
        <SelectValue placeholder={placeholder} />
      </SelectTrigger>
      <SelectContent>
        {withAuto && <SelectItem value="auto">{autoLabel}</SelectItem>}
        {TARGET_LANGUAGES.map((l) => (
          <SelectItem key={l.code} value={l.code}>
            {l.nativeName}
          </SelectItem>
        ))}
      </SelectContent>
    </Select>
  );
}

/** A square with a check mark when selected, and the name; the pressed state is announced. */
export function ToggleOption({ label, selected, onToggle }: { label: string; selected: boolean; onToggle: () => void }) {
  return (
    <button
      type="button"
      aria-pressed={selected}
      onClick={onToggle}
      className={cn(
        "flex h-9 items-center gap-2 rounded-md border px-3 text-[13px]",
        selected ? "border-primary/60 bg-primary/5" : "border-border hover:bg-muted/50",
      )}
    >
      <span className={cn("flex size-4 items-center justify-center rounded-[4px] border", selected ? "border-primary bg-primary text-primary-foreground" : "border-foreground/35")}>
        {selected && <Check className="size-3" />}
      </span>
      {label}
    </button>
  );
}

export function StartButton({
  label,
  disabled,
  busy,
  describedBy,
  onPress,
}: {
  label: string;
  disabled: boolean;
  busy: boolean;
  /** The id of the text saying why the button is disabled. */
  describedBy?: string;
  onPress: () => void;
}) {
  return (
    <Button
      className="w-full"
      disabled={disabled || busy}
      aria-busy={busy || undefined}
      aria-describedby={describedBy}
      onClick={onPress}
      data-testid="start-button"
    >
      {busy && <Loader2 className="size-4 animate-spin" data-testid="start-spinner" />}
      {label}
    </Button>
  );
}
