// The font row of the style tab: a button with the chosen font, opening a searchable, virtualised
// list of the visible fonts, each drawn in its own face.
//
// Exports: FontPicker, FontPickerProps, FONT_ROW_HEIGHT, fontListHeight, centredFontOffset
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { useVirtualizer } from "@tanstack/react-virtual";
import { Check, ChevronDown, Search } from "lucide-react";
import type { SubtitleBurnFont } from "../../../bridge/commands";
import { cn } from "../../../lib/cn";
import { ensureFontFace, searchBurnFonts } from "../../../stores/burnSettings/fonts";

export const FONT_ROW_HEIGHT = 32;
const OVERSCAN = 8;
const MIN_LIST = 80;
const MAX_LIST = 240;
const HEADER_FALLBACK = 48;
const FREE_BELOW = 28;
const POLL_MS = 80;

/** The list's height from the free space below the button. */
export function fontListHeight(space: number, headerHeight: number | undefined): number {
  const header = headerHeight && headerHeight > 0 ? headerHeight : HEADER_FALLBACK;
  return Math.min(MAX_LIST, Math.max(MIN_LIST, Math.floor(space - header - FREE_BELOW)));
}

/** The scroll offset that puts the row in the middle of the list. */
export function centredFontOffset(index: number, listHeight: number): number {
  return Math.max(0, index * FONT_ROW_HEIGHT - (listHeight - FONT_ROW_HEIGHT) / 2);
}

/** Marks the element whose bottom edge bounds the picker's list. */
export const FONT_SCROLL_BOUNDARY = "data-font-picker-boundary";

export interface FontPickerProps {
  fonts: SubtitleBurnFont[];
  loaded: boolean;
  resolvedFont?: SubtitleBurnFont;
  /** Translation key of the font problem, shown under the button. */
  statusKey?: string;
  onChoose(font: SubtitleBurnFont): void;
  onToggle?(open: boolean): void;
}

function FontRowName({ font }: { font: SubtitleBurnFont }) {
  const face = ensureFontFace(font);
  const family = face ? `"${face}", system-ui, sans-serif` : "system-ui, sans-serif";
  return (
    <span className="truncate" style={{ fontFamily: family, fontSize: 14 }}>
      {font.display_name}
    </span>
  );
}

export function FontPicker({ fonts, loaded, resolvedFont, statusKey, onChoose, onToggle }: FontPickerProps) {
  const { t } = useTranslation("transcription");
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState("");
  const [listHeight, setListHeight] = useState(MAX_LIST);
  const rootRef = useRef<HTMLDivElement>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const headerRef = useRef<HTMLDivElement>(null);
  const inputRef = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLDivElement>(null);

  const results = useMemo(() => searchBurnFonts(fonts, query), [fonts, query]);
  const selectedIndex = resolvedFont ? results.findIndex((f) => f.id === resolvedFont.id) : -1;

  const setOpenAndReport = useCallback(
    (next: boolean) => {
      setOpen(next);
      if (next) setQuery("");
      onToggle?.(next);
    },
    [onToggle],
  );

  const virtualizer = useVirtualizer({
    count: results.length,
    getScrollElement: () => listRef.current,
    estimateSize: () => FONT_ROW_HEIGHT,
    overscan: OVERSCAN,
    initialRect: { width: 0, height: listHeight },
  });

  const measure = useCallback(() => {
    const button = buttonRef.current;
    if (!button) return;
    const boundary = button.closest(`[${FONT_SCROLL_BOUNDARY}]`);
    const bottom = boundary ? boundary.getBoundingClientRect().bottom : window.innerHeight;
    const space = bottom - button.getBoundingClientRect().bottom;
    setListHeight(fontListHeight(space, headerRef.current?.getBoundingClientRect().height));
  }, []);

  useLayoutEffect(() => {
    if (!open) return;
    measure();
    const frame = requestAnimationFrame(measure);
    window.addEventListener("resize", measure);
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener("resize", measure);
    };
  }, [open, measure]);

  // Text composed with an input method may reach the field without an input event.
  useEffect(() => {
    if (!open) return;
    inputRef.current?.focus();
    const timer = window.setInterval(() => {
      const value = inputRef.current?.value;
      if (value !== undefined) setQuery((current) => (current === value ? current : value));
    }, POLL_MS);
    return () => window.clearInterval(timer);
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const onPointer = (e: MouseEvent) => {
      if (rootRef.current && !rootRef.current.contains(e.target as Node)) setOpenAndReport(false);
    };
    document.addEventListener("mousedown", onPointer);
    return () => document.removeEventListener("mousedown", onPointer);
  }, [open, setOpenAndReport]);

  const emptyQuery = query.trim() === "";
  useEffect(() => {
    if (!open) return;
    const frame = requestAnimationFrame(() => {
      const list = listRef.current;
      if (!list) return;
      list.scrollTop = emptyQuery && selectedIndex >= 0 ? centredFontOffset(selectedIndex, listHeight) : 0;
    });
    return () => cancelAnimationFrame(frame);
  }, [open, listHeight, query, emptyQuery, selectedIndex]);

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Escape") {
      e.preventDefault();
      setOpenAndReport(false);
    } else if (e.key === "Enter") {
      e.preventDefault();
    }
  };
  const readField = () => setQuery(inputRef.current?.value ?? "");

  return (
    <div ref={rootRef} className="relative">
      <button
        ref={buttonRef}
        type="button"
        aria-expanded={open}
        className="flex h-8 w-full items-center justify-between gap-2 rounded-md bg-muted/60 px-3 text-left text-[13px] text-foreground hover:bg-muted/80"
        onClick={() => setOpenAndReport(!open)}
      >
        <span className="truncate">{resolvedFont ? resolvedFont.display_name : t("subtitleBurn.selectSystemFont")}</span>
        <ChevronDown className="size-4 shrink-0 opacity-50" />
      </button>
      {statusKey && <p className="mt-1 text-xs text-destructive-text">{t(statusKey)}</p>}
      {open && (
        <div
          role="dialog"
          aria-label={t("subtitleBurn.font")}
          className="absolute top-full right-0 left-0 z-50 mt-1 overflow-hidden rounded-xl border bg-popover text-popover-foreground shadow-lg"
        >
          <div ref={headerRef} className="flex items-center gap-2 border-b px-3 py-2">
            <Search className="size-4 shrink-0 opacity-50" />
            <input
              ref={inputRef}
              type="text"
              className="h-8 w-full bg-transparent text-[13px] outline-none"
              placeholder={t("subtitleBurn.searchFonts")}
              aria-label={t("subtitleBurn.searchFonts")}
              defaultValue=""
              onInput={readField}
              onChange={readField}
              onKeyUp={readField}
              onKeyDown={onKeyDown}
            />
          </div>
          {!loaded ? (
            <p className="px-3 py-4 text-center text-xs text-muted-foreground">{t("subtitleBurn.loadingFonts")}</p>
          ) : results.length === 0 ? (
            <p className="px-3 py-4 text-center text-xs text-muted-foreground">{t("subtitleBurn.noFontResults")}</p>
          ) : (
            <div ref={listRef} role="listbox" className="overflow-y-auto" style={{ height: listHeight }}>
              <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
                {virtualizer.getVirtualItems().map((item) => {
                  const font = results[item.index];
                  const chosen = font.id === resolvedFont?.id;
                  return (
                    <div
                      key={font.id}
                      role="option"
                      aria-selected={chosen}
                      className={cn(
                        "absolute right-0 left-0 flex cursor-pointer items-center gap-2 px-3 hover:bg-accent",
                        chosen && "bg-accent/70 font-medium",
                      )}
                      style={{ top: item.start, height: FONT_ROW_HEIGHT }}
                      onClick={() => {
                        onChoose(font);
                        setOpenAndReport(false);
                      }}
                    >
                      <Check className={cn("size-4 shrink-0", !chosen && "invisible")} />
                      <FontRowName font={font} />
                    </div>
                  );
                })}
              </div>
            </div>
          )}
        </div>
      )}
    </div>
  );
}
