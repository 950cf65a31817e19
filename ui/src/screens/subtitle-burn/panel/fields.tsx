// The panel's small inputs: number fields with their two commit behaviours, colour swatches and
// labelled rows.
//
// Exports: Field, CommittingNumberField, PlainNumberField, ColorSwatch
import { useEffect, useState, type ReactNode } from "react";
import { cn } from "../../../lib/cn";
import { CompactInput } from "../../../components/ui/input";
import { clampWhole } from "../style/records";

export function Field({ label, children, className }: { label: ReactNode; children: ReactNode; className?: string }) {
  return (
    <div className={cn("flex min-w-0 flex-col gap-1.5", className)}>
      <span className="text-xs font-medium text-muted-foreground">{label}</span>
      {children}
    </div>
  );
}

const parseNumber = (text: string): number | undefined => {
  if (text.trim() === "") return undefined;
  const n = Number(text);
  return Number.isFinite(n) ? n : undefined;
};

/** Passes each numeric edit on rounded but unclamped; leaving the field clamps (or falls back). */
export function CommittingNumberField({
  label,
  value,
  fallback,
  min,
  max,
  onCommit,
}: {
  label: string;
  value: number | undefined;
  fallback: number;
  min: number;
  max: number;
  onCommit(value: number): void;
}) {
  const [text, setText] = useState(String(value ?? fallback));
  // A value changed from outside (a preset applied) replaces the text; our own edits already match it.
  useEffect(() => {
    const shown = parseNumber(text);
    const wanted = value ?? fallback;
    if (shown === undefined || Math.round(shown) !== wanted) setText(String(wanted));
  }, [value, fallback]);
  return (
    <CompactInput
      type="number"
      aria-label={label}
      min={min}
      max={max}
      step={1}
      value={text}
      onChange={(e) => {
        setText(e.target.value);
        const n = parseNumber(e.target.value);
        if (n !== undefined) onCommit(Math.round(n));
      }}
      onBlur={() => {
        const result = clampWhole(parseNumber(text), min, max, fallback);
        setText(String(result));
        onCommit(result);
      }}
    />
  );
}

/** Every edit is clamped, rounded and passed on; an empty field counts as 0. */
export function PlainNumberField({
  label,
  value,
  min,
  max,
  disabled,
  onChange,
}: {
  label: string;
  value: number | undefined;
  min: number;
  max: number;
  disabled?: boolean;
  onChange(value: number): void;
}) {
  return (
    <CompactInput
      type="number"
      aria-label={label}
      min={min}
      max={max}
      step={1}
      disabled={disabled}
      value={String(value ?? 0)}
      onChange={(e) => {
        const n = e.target.value.trim() === "" ? 0 : Number(e.target.value);
        if (Number.isFinite(n)) onChange(clampWhole(n, min, max, 0));
      }}
    />
  );
}

export function ColorSwatch({
  label,
  value,
  disabled,
  className,
  onPick,
  onClick,
}: {
  label: string;
  value: string;
  disabled?: boolean;
  className?: string;
  onPick(value: string): void;
  onClick?(): void;
}) {
  return (
    <label
      title={label}
      className={cn(
        "relative inline-flex size-8 shrink-0 cursor-pointer overflow-hidden rounded-md border border-border/70",
        disabled && "pointer-events-none",
        className,
      )}
      style={{ backgroundColor: value }}
    >
      <input
        type="color"
        aria-label={label}
        className="absolute inset-0 cursor-pointer opacity-0"
        value={value.toLowerCase()}
        disabled={disabled}
        onClick={onClick}
        onChange={(e) => onPick(e.target.value.toLowerCase())}
      />
    </label>
  );
}
