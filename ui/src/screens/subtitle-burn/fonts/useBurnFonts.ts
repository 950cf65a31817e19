// A screen's font list: fetched once while enabled, the burn font resolved and applied to the
// screen's current style, and the font problem reported to the console.
//
// Exports: useBurnFonts, UseBurnFontsOptions, BurnFontsView
import { useEffect, useMemo, useRef, useState } from "react";
import type { SubtitleBurnFont } from "../../../bridge/commands";
import type { SubtitleStyle } from "../../../stores/burnSettings/records";
import { useBurnSettingsStore } from "../../../stores/burnSettings/store";
import {
  burnFontStatusKey,
  loadScreenBurnFonts,
  resolveStyleFont,
  styleWithFont,
  type FontPlatform,
  type FontStatus,
} from "../../../stores/burnSettings/fonts";

export interface UseBurnFontsOptions {
  /** Loads only while true (the transcription screen: while its burn-in is on or its dialog open). */
  enabled?: boolean;
  /** The screen's current style. */
  style: Partial<SubtitleStyle>;
  /** Replaces the screen's current style once the font is known. */
  applyStyle(next: SubtitleStyle): void;
  platform?: FontPlatform;
  tags?: readonly string[];
}

export interface BurnFontsView {
  fonts: SubtitleBurnFont[];
  loaded: boolean;
  status?: FontStatus;
  /** The current style's font in the list. */
  resolvedFont?: SubtitleBurnFont;
  /** Translation key of the font problem, once the list is loaded. */
  fontStatusKey?: string;
}

export function useBurnFonts({ enabled = true, style, applyStyle, platform, tags }: UseBurnFontsOptions): BurnFontsView {
  const [fonts, setFonts] = useState<SubtitleBurnFont[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [status, setStatus] = useState<FontStatus>();
  const styleRef = useRef(style);
  styleRef.current = style;
  const applyRef = useRef(applyStyle);
  applyRef.current = applyStyle;
  const settled = useRef(false);

  useEffect(() => {
    if (!enabled || settled.current) return;
    let live = true;
    void loadScreenBurnFonts(platform, tags).then((state) => {
      if (!live) return;
      // A failed fetch leaves the list empty; the next enabling asks again.
      settled.current = state.fonts.length > 0;
      setFonts(state.fonts);
      setLoaded(true);
      setStatus(state.status);
      const next = (state.font ? styleWithFont(styleRef.current, state.font) : styleRef.current) as SubtitleStyle;
      const resolved = resolveStyleFont(next, state.fonts);
      console.info("[Sub:Burn] Resolved subtitle font preference", {
        family: resolved?.family,
        source: resolved?.source,
        postscriptName: resolved?.postscript_name,
        fontIndex: resolved?.font_index,
        hasPath: Boolean(resolved?.path),
        status: state.status,
      });
      if (state.font) applyRef.current(next);
      if (resolved) useBurnSettingsStore.getState().setStyle(next);
    });
    return () => {
      live = false;
    };
    // Platform and tags are read once per load.
  }, [enabled]);

  // The host may render on every animation frame (the burn-in player's clock).
  const resolvedFont = useMemo(() => resolveStyleFont(style, fonts), [style, fonts]);
  const fontStatusKey = burnFontStatusKey(loaded, fonts, resolvedFont);

  const { font_source: source, font_family: family, font_path: path } = style;
  useEffect(() => {
    if (!loaded || !fontStatusKey) return;
    console.warn("[Sub:Burn] Selected subtitle font is not usable", {
      status: fontStatusKey,
      visibleFonts: fonts.length,
      source,
      family,
      hasPath: !!path,
    });
  }, [loaded, fontStatusKey, fonts.length, source, family, path]);

  return { fonts, loaded, status, resolvedFont, fontStatusKey };
}
