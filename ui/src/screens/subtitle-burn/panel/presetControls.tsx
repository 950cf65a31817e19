// The host side of the preset controls, shared by every screen that shows the style panel: the
// tracked preset, applying a preset to the current style, the dirty flag, the seven actions and
// the name dialog.
//
// Exports: usePresetControls, UsePresetControlsOptions, PresetNameDialog, PresetDialogMode
import { useCallback, useEffect, useRef, useState, type ReactElement } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../../../components/ui/button";
import { Input } from "../../../components/ui/input";
import {
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from "../../../components/ui/dialog";
import {
  PRESET_NAME_MAX,
  normalizePresetName,
  styleOverDefaults,
  stylesEqual,
  type StylePreset,
  type SubtitleStyle,
} from "../../../stores/burnSettings/records";
import { useBurnSettingsStore, useStylePresetStore } from "../../../stores/burnSettings/store";
import type { PresetControls } from "./SubtitleStylePanel";

export type PresetDialogMode = "create" | "rename" | null;

export function PresetNameDialog({
  mode,
  text,
  onTextChange,
  onConfirm,
  onClose,
}: {
  mode: PresetDialogMode;
  text: string;
  onTextChange(text: string): void;
  onConfirm(): void;
  onClose(): void;
}) {
  const { t } = useTranslation("transcription");
  const title = t(mode === "rename" ? "subtitleBurn.presetRenamePrompt" : "subtitleBurn.presetNamePrompt");
  const blank = text.trim() === "";
  return (
    <Dialog open={mode !== null} onOpenChange={(open) => !open && onClose()}>
      <DialogContent className="max-w-sm">
        <DialogHeader>
          <DialogTitle>{title}</DialogTitle>
          <DialogDescription className="sr-only">{title}</DialogDescription>
        </DialogHeader>
        <Input
          autoFocus
          aria-label={title}
          maxLength={PRESET_NAME_MAX}
          value={text}
          onChange={(e) => onTextChange(e.target.value)}
          onKeyDown={(e) => {
            if (e.key !== "Enter") return;
            e.preventDefault();
            if (!blank) onConfirm();
          }}
        />
        <DialogFooter>
          <Button variant="flat" onClick={onClose}>
            {t("actions.cancel")}
          </Button>
          <Button disabled={blank} onClick={onConfirm}>
            {t("actions.confirm")}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

export interface UsePresetControlsOptions {
  /** The host's current style, with the resolved font's fields. */
  style: Partial<SubtitleStyle>;
  /** Replaces the host's current style; the hook has already stored it with `setStyle`. */
  applyStyle(next: SubtitleStyle): void;
}

export function usePresetControls({ style, applyStyle }: UsePresetControlsOptions): {
  presetControls: PresetControls;
  nameDialog: ReactElement;
} {
  const presets = useStylePresetStore((s) => s.presets);
  const selectedPresetId = useStylePresetStore((s) => s.selectedPresetId);
  const tracked = useRef(useStylePresetStore.getState().selectedPresetId);
  const current = useRef(style);
  current.current = style;
  const applyRef = useRef(applyStyle);
  applyRef.current = applyStyle;
  const [mode, setMode] = useState<PresetDialogMode>(null);
  const [text, setText] = useState("");

  // The preset's fields replace the style's; the style's font fields stay.
  const apply = useCallback((preset: StylePreset) => {
    const next = { ...styleOverDefaults(current.current), ...current.current, ...preset.style } as SubtitleStyle;
    useBurnSettingsStore.getState().setStyle(next);
    applyRef.current(next);
  }, []);

  useEffect(() => {
    const selected = presets.find((p) => p.id === selectedPresetId);
    if (!selected) {
      const first = presets[0];
      if (!first) return;
      useStylePresetStore.getState().setSelectedPreset(first.id);
      tracked.current = first.id;
      apply(first);
    } else if (selected.id !== tracked.current) {
      tracked.current = selected.id;
      apply(selected);
    }
  }, [presets, selectedPresetId, apply]);

  const selected = presets.find((p) => p.id === selectedPresetId);
  const dirty = selected !== undefined && !stylesEqual(selected.style, styleOverDefaults(style));

  const presetControls: PresetControls = {
    presets,
    selectedPresetId,
    dirty,
    onSelect: (id) => {
      const preset = useStylePresetStore.getState().presets.find((p) => p.id === id);
      if (!preset) return;
      tracked.current = id;
      useStylePresetStore.getState().setSelectedPreset(id);
      apply(preset);
    },
    onSave: () => {
      if (selected && dirty) useStylePresetStore.getState().updatePreset(selected.id, { style: current.current });
    },
    onSaveAs: () => {
      setText("");
      setMode("create");
    },
    onReset: () => {
      if (selected) apply(selected);
    },
    onDuplicate: () => {
      if (!selected) return;
      const copy = useStylePresetStore.getState().duplicatePreset(selected.id);
      if (!copy) return;
      tracked.current = copy.id;
      apply(copy);
    },
    onRename: () => {
      setText(selected?.name ?? "");
      setMode("rename");
    },
    onDelete: () => {
      const store = useStylePresetStore.getState();
      if (!selected || store.presets.length <= 1) return;
      const next = store.presets.find((p) => p.id !== selected.id);
      store.deletePreset(selected.id);
      if (!next) return;
      tracked.current = next.id;
      apply(next);
    },
  };

  const close = () => {
    setMode(null);
    setText("");
  };
  const confirm = () => {
    if (text.trim() === "") return;
    const name = normalizePresetName(text);
    const store = useStylePresetStore.getState();
    if (mode === "create") {
      // Tracked at once, so the new selection does not apply its style over the current one.
      const made = store.createPreset(name, current.current);
      tracked.current = made.id;
    } else if (mode === "rename" && selected) {
      store.updatePreset(selected.id, { name });
    }
    close();
  };

  const nameDialog = <PresetNameDialog mode={mode} text={text} onTextChange={setText} onConfirm={confirm} onClose={close} />;
  return { presetControls, nameDialog };
}
