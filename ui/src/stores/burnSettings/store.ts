// The two persisted burn stores: style presets ("subtitle-burn-style-presets") and burn settings
// ("subtitle-burn-settings"), both {"state": ..., "version": 1}; and what the AI subtitles store
// reads from them when it builds burn-in entries.
//
// Exports:
//   useStylePresetStore  zustand hook: presets, selectedPresetId, setSelectedPreset(id),
//                        createPreset(name, style) -> StylePreset, duplicatePreset(id) -> StylePreset | undefined,
//                        updatePreset(id, { name?, style? }), deletePreset(id)
//   useBurnSettingsStore zustand hook: fontPreference?, style, exportSettings, setFontPreference(p),
//                        setStyle(style), updateStyle(changes), setExportSettings(s), updateExportSettings(changes)
//   storedBurnStyle(), storedExportSettings(), storedFontPreference()   readers
//   burnInSources                                                        what the AI subtitles store's burn-in entries read
//   STYLE_PRESETS_KEY, BURN_SETTINGS_KEY, types StylePresetStore, BurnSettingsStore

import { create } from "zustand";
import { persist } from "zustand/middleware";
import { persistOptions, readRaw } from "../../lib/persist";
import type { BurnInSources, BurnInStyle } from "../aiSubtitles/request";
import { requireBurnFont, styleWithFont } from "./fonts";
import {
  DEFAULT_EXPORT_SETTINGS,
  DEFAULT_PRESET_ID,
  DEFAULT_PRESET_NAME,
  builtInPreset,
  newPresetId,
  normalizeExportSettings,
  normalizePresetName,
  normalizeSubtitleStyle,
  presetStyle,
  styleOverDefaults,
  type ExportSettings,
  type FontPreference,
  type StylePreset,
  type StyleWithoutFont,
  type SubtitleStyle,
} from "./records";

export const STYLE_PRESETS_KEY = "subtitle-burn-style-presets";
export const BURN_SETTINGS_KEY = "subtitle-burn-settings";
const STORE_VERSION = 1;
const LEGACY_DEFAULT_NAME = "清晰白字";

const isRecord = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === "object" && !Array.isArray(value);

/** True when the key holds text that is not a JSON object: such an item is left alone. */
function storedTextIsCorrupt(key: string): boolean {
  const text = readRaw(key);
  if (text === null) return false;
  try {
    return !isRecord(JSON.parse(text));
  } catch {
    return true;
  }
}

function foreignVersion(key: string, version: number): Record<string, never> {
  console.warn(`[Sub:Burn] Ignoring ${key} of version ${version}`);
  return {};
}

const now = () => new Date().toISOString();

// ---------------------------------------------------------------------------------------------
// Style presets

export interface StylePresetState {
  presets: StylePreset[];
  selectedPresetId: string;
}

export interface PresetChanges {
  name?: string;
  style?: Partial<SubtitleStyle>;
}

export interface StylePresetStore extends StylePresetState {
  setSelectedPreset(id: string): void;
  createPreset(name: string, style: Partial<SubtitleStyle>): StylePreset;
  duplicatePreset(id: string): StylePreset | undefined;
  updatePreset(id: string, changes: PresetChanges): void;
  deletePreset(id: string): void;
}

/** A preset's style as it is kept: over the defaults, colours checked, in range, no font. */
const keptPresetStyle = (style: unknown): StyleWithoutFont => normalizeSubtitleStyle(presetStyle(style));

function loadPresets(persisted: unknown): StylePresetState {
  const stored = isRecord(persisted) ? persisted : {};
  const list = Array.isArray(stored.presets) ? stored.presets.filter(isRecord) : [];
  const presets: StylePreset[] =
    list.length === 0
      ? [builtInPreset()]
      : list.map((raw) => {
          const { is_default: _dropped, ...rest } = raw;
          void _dropped;
          const legacy = rest.id === DEFAULT_PRESET_ID && rest.name === LEGACY_DEFAULT_NAME;
          return {
            ...(rest as unknown as StylePreset),
            name: normalizePresetName(legacy ? DEFAULT_PRESET_NAME : rest.name, DEFAULT_PRESET_NAME),
            style: keptPresetStyle(rest.style),
          };
        });
  const selected = stored.selectedPresetId;
  const selectedPresetId = presets.some((p) => p.id === selected) ? (selected as string) : presets[0].id;
  return { presets, selectedPresetId };
}

export const useStylePresetStore = create<StylePresetStore>()(
  persist(
    (set, get) => ({
      presets: [builtInPreset()],
      selectedPresetId: DEFAULT_PRESET_ID,
      setSelectedPreset: (id) => {
        if (get().presets.some((p) => p.id === id)) set({ selectedPresetId: id });
      },
      createPreset: (name, style) => {
        const time = now();
        const preset: StylePreset = {
          id: newPresetId(),
          name: normalizePresetName(name),
          style: presetStyle(style),
          created_at: time,
          updated_at: time,
        };
        set({ presets: [...get().presets, preset], selectedPresetId: preset.id });
        return preset;
      },
      duplicatePreset: (id) => {
        const source = get().presets.find((p) => p.id === id);
        return source ? get().createPreset(`${source.name} Copy`, source.style) : undefined;
      },
      updatePreset: (id, changes) => {
        set({
          presets: get().presets.map((p) =>
            p.id !== id
              ? p
              : {
                  ...p,
                  ...(changes.name !== undefined ? { name: normalizePresetName(changes.name, p.name) } : {}),
                  ...(changes.style !== undefined ? { style: presetStyle(changes.style) } : {}),
                  updated_at: now(),
                },
          ),
        });
      },
      deletePreset: (id) => {
        const { presets, selectedPresetId } = get();
        if (presets.length <= 1 || !presets.some((p) => p.id === id)) return;
        const remaining = presets.filter((p) => p.id !== id);
        const keep = remaining.some((p) => p.id === selectedPresetId) && selectedPresetId !== id;
        set({ presets: remaining, selectedPresetId: keep ? selectedPresetId : remaining[0].id });
      },
    }),
    persistOptions<StylePresetStore, StylePresetState>({
      name: STYLE_PRESETS_KEY,
      version: STORE_VERSION,
      partialize: (s) => ({ presets: s.presets, selectedPresetId: s.selectedPresetId }),
      merge: (persisted, current) =>
        persisted === undefined && storedTextIsCorrupt(STYLE_PRESETS_KEY) ? current : { ...current, ...loadPresets(persisted) },
      migrate: (_persisted, version) => foreignVersion(STYLE_PRESETS_KEY, version),
    }),
  ),
);

// ---------------------------------------------------------------------------------------------
// Burn settings

export interface BurnSettingsState {
  fontPreference?: FontPreference;
  style: StyleWithoutFont;
  exportSettings: ExportSettings;
}

export interface BurnSettingsStore extends BurnSettingsState {
  setFontPreference(preference: FontPreference): void;
  setStyle(style: Partial<SubtitleStyle>): void;
  updateStyle(changes: Partial<SubtitleStyle>): void;
  setExportSettings(settings: Partial<ExportSettings>): void;
  updateExportSettings(changes: Partial<ExportSettings>): void;
}

function loadBurnSettings(persisted: unknown): BurnSettingsState {
  const stored = isRecord(persisted) ? persisted : {};
  return {
    fontPreference: isRecord(stored.fontPreference) ? (stored.fontPreference as unknown as FontPreference) : undefined,
    style: normalizeSubtitleStyle(styleOverDefaults(stored.style)),
    exportSettings: normalizeExportSettings(stored.exportSettings),
  };
}

function selectedPresetStyle(): StyleWithoutFont {
  const { presets, selectedPresetId } = useStylePresetStore.getState();
  const selected = presets.find((p) => p.id === selectedPresetId) ?? presets[0];
  return styleOverDefaults(selected?.style);
}

export const useBurnSettingsStore = create<BurnSettingsStore>()(
  persist(
    (set, get) => ({
      fontPreference: undefined,
      style: selectedPresetStyle(),
      exportSettings: { ...DEFAULT_EXPORT_SETTINGS },
      setFontPreference: (preference) => set({ fontPreference: preference }),
      setStyle: (style) => set({ style: styleOverDefaults(style) }),
      updateStyle: (changes) => set({ style: styleOverDefaults({ ...get().style, ...changes }) }),
      setExportSettings: (settings) => set({ exportSettings: normalizeExportSettings(settings) }),
      updateExportSettings: (changes) =>
        set({ exportSettings: normalizeExportSettings({ ...get().exportSettings, ...changes }) }),
    }),
    persistOptions<BurnSettingsStore, BurnSettingsState>({
      name: BURN_SETTINGS_KEY,
      version: STORE_VERSION,
      partialize: (s) => ({ fontPreference: s.fontPreference, style: s.style, exportSettings: s.exportSettings }),
      merge: (persisted, current) =>
        persisted === undefined && storedTextIsCorrupt(BURN_SETTINGS_KEY)
          ? current
          : { ...current, ...loadBurnSettings(persisted) },
      migrate: (_persisted, version) => foreignVersion(BURN_SETTINGS_KEY, version),
    }),
  ),
);

/** The stored style over the defaults (no font fields). */
export const storedBurnStyle = (): StyleWithoutFont => styleOverDefaults(useBurnSettingsStore.getState().style);
export const storedExportSettings = (): ExportSettings => useBurnSettingsStore.getState().exportSettings;
export const storedFontPreference = (): FontPreference | undefined => useBurnSettingsStore.getState().fontPreference;

// ---------------------------------------------------------------------------------------------
// What burn-in entries read

/** Burn-in entries read the stored export settings and style, and get their font here; every
 *  style that leaves for the back end is normalised so a stale stored value cannot break it. */
export const burnInSources: BurnInSources = {
  exportSettings: () => ({
    ...storedExportSettings(),
    style: normalizeSubtitleStyle(storedBurnStyle()) as unknown as BurnInStyle,
  }),
  applyBurnFont: async (style) => {
    const { font } = await requireBurnFont();
    return normalizeSubtitleStyle(styleWithFont(style as Partial<SubtitleStyle>, font)) as unknown as BurnInStyle;
  },
};
