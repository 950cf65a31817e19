// The burn font as the transcription form sees it: the list, the resolved font and its problem.

import { useEffect, useState } from "react";
import { loadBurnFontsCached } from "../../bridge/fonts";
import {
  burnFontStatusKey,
  detectFontPlatform,
  loadBurnFontState,
  userLanguageTags,
  type SubtitleBurnFont,
} from "../../stores/burnSettings/fonts";
import { useBurnSettingsStore } from "../../stores/burnSettings/store";

export interface FormBurnFonts {
  loaded: boolean;
  fonts: SubtitleBurnFont[];
  font?: SubtitleBurnFont;
  /** The translation key of the font problem, once the list is loaded. */
  problemKey?: string;
  setFont(font: SubtitleBurnFont): void;
}

/**
 * Loads the list and resolves the font while `active`, again whenever the stored preference
 * changes (the burn-in screen chooses it too); a failed load leaves an empty list.
 */
export function useFormBurnFonts(active: boolean): FormBurnFonts {
  const [state, setState] = useState<{ loaded: boolean; fonts: SubtitleBurnFont[]; font?: SubtitleBurnFont }>({ loaded: false, fonts: [] });
  const preference = useBurnSettingsStore((s) => s.fontPreference);
  const preferenceKey = preference === undefined ? "" : JSON.stringify(preference);
  useEffect(() => {
    if (!active) return;
    let live = true;
    loadBurnFontsCached()
      .then((list) => {
        const resolved = loadBurnFontState(list, detectFontPlatform(), userLanguageTags());
        if (live) setState({ loaded: true, fonts: resolved.fonts, font: resolved.font });
      })
      .catch((e) => {
        console.warn("[TranscribeSettingsForm] Failed to load subtitle burn fonts:", e);
        if (live) setState({ loaded: true, fonts: [] });
      });
    return () => {
      live = false;
    };
  }, [active, preferenceKey]);
  return {
    ...state,
    problemKey: burnFontStatusKey(state.loaded, state.fonts, state.font),
    setFont: (font) => setState((s) => ({ ...s, font })),
  };
}
