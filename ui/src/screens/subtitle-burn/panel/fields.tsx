// The panel's small inputs: number fields with their two commit behaviours, colour swatches and
// labelled rows.
//
// Exports: Field, CommittingNumberField, PlainNumberField, ColorSwatch
import { useEffect, useRef, useState, type ReactNode } from "react";
import { cn } from "../../../lib/cn";
import { CompactInput } from "../../../components/ui/input";
import { clampWhole } from "../../../stores/burnSettings/records";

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

/**
 * A whole-number field that clamps only when it is left or Enter is pressed, so "28" can be typed
 * into a field whose lowest value is 18 and a minus sign can start a negative number. While
 * typing, `live` decides which edits are passed on: "any" (rounded, unclamped: the preview
 * follows every keystroke) or "inRange" (only values the record accepts).
 */
function NumberField({
  label,
  value,
  fallback,
  min,
  max,
  live,
  disabled,
  onCommit,
}: {
  label: string;
  value: number | undefined;
  fallback: number;
  min: number;
  max: number;
  live: "any" | "inRange";
  disabled?: boolean;
  onCommit(value: number): void;
}) {
  const [text, setText] = useState(String(value ?? fallback));
  // A value changed from outside (a preset applied) replaces the text; our own edits already match it.
  useEffect(() => {
    const shown = parseNumber(text);
    const wanted = value ?? fallback;
    if (shown === undefined || Math.round(shown) !== wanted) setText(String(wanted));
  }, [value, fallback]);
  const settle = () => {
    const result = clampWhole(parseNumber(text), min, max, fallback);
    setText(String(result));
    onCommit(result);
  };
  return (
    <CompactInput
      type="number"
      aria-label={label}
      min={min}
      max={max}
      step={1}
      disabled={disabled}
      value={text}
      onChange={(e) => {
        setText(e.target.value);
        const n = parseNumber(e.target.value);
        if (n === undefined) return;
        const whole = Math.round(n);
        if (live === "any" || (whole >= min && whole <= max)) onCommit(whole);
      }}
      onKeyDown={(e) => {
        if (e.key === "Enter") settle();
      }}
      onBlur={settle}
    />
  );
}

/** Passes each numeric edit on rounded but unclamped; leaving the field or Enter clamps (or falls back). */
export function CommittingNumberField(props: {
  label: string;
  value: number | undefined;
  fallback: number;
  min: number;
  max: number;
  onCommit(value: number): void;
}) {
  return <NumberField {...props} live="any" />;
}

/** Passes on edits inside the range; leaving the field or Enter clamps; an empty field keeps the value. */
export function PlainNumberField({
  value,
  onChange,
  ...rest
}: {
  label: string;
  value: number | undefined;
  min: number;
  max: number;
  disabled?: boolean;
  onChange(value: number): void;
}) {
  return <NumberField {...rest} value={value} fallback={value ?? 0} live="inRange" onCommit={onChange} />;
}

// A button, so Tab reaches it and Enter or Space opens the picker; the colour input behind it
// only hosts the system picker (a hidden input inside a label is skipped by the webview's Tab).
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
  const input = useRef<HTMLInputElement>(null);
  const openPicker = () => {
    onClick?.();
    const el = input.current;
    if (!el) return;
    try {
      if (typeof el.showPicker === "function") {
        el.showPicker();
        return;
      }
    } catch {
      // Refused (no user activation in this engine): a click opens it instead.
    }
    el.click();
  };
  return (
    <span className={cn("relative inline-flex shrink-0", disabled && "pointer-events-none")}>
      <button
        type="button"
        title={label}
        aria-label={label}
        disabled={disabled}
        className={cn(
          "inline-flex size-8 cursor-pointer rounded-md border border-border/70 outline-none",
          "focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-offset-2 focus-visible:ring-offset-background",
          className,
        )}
        style={{ backgroundColor: value }}
        onClick={openPicker}
        data-testid="color-swatch"
      />
      <input
        ref={input}
        type="color"
        tabIndex={-1}
        aria-hidden="true"
        data-swatch={label}
        className="pointer-events-none absolute inset-0 size-full opacity-0"
        value={value.toLowerCase()}
        disabled={disabled}
        onChange={(e) => onPick(e.target.value.toLowerCase())}
      />
    </span>
  );
}
