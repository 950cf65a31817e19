import { useTranslation } from "react-i18next";
import { Button } from "../../components/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogTitle } from "../../components/ui/dialog";
import { chooseBurnFont, styleWithFont } from "../../stores/burnSettings/fonts";
import { usePresetControls } from "../subtitle-burn/panel/presetControls";
import { SubtitleStylePanel, type StylePanelTab } from "../subtitle-burn/panel/SubtitleStylePanel";
import type { SubtitleStyle } from "../../stores/burnSettings/records";
import { useBurnSettingsStore } from "../../stores/burnSettings/store";
import type { FormBurnFonts } from "./burnFonts";

interface PanelProps {
  tab: StylePanelTab;
  onTabChange: (tab: StylePanelTab) => void;
  fonts: FormBurnFonts;
}

/** The burn settings store's style and export values, edited in place: every change is stored at once. */
function BurnInPanel({ tab, onTabChange, fonts }: PanelProps) {
  const storedStyle = useBurnSettingsStore((s) => s.style);
  const exportSettings = useBurnSettingsStore((s) => s.exportSettings);
  const style: SubtitleStyle = fonts.font ? styleWithFont(storedStyle, fonts.font) : (storedStyle as SubtitleStyle);
  const setStyle = (next: SubtitleStyle) => useBurnSettingsStore.getState().setStyle(next);
  const { presetControls, nameDialog } = usePresetControls({ style, applyStyle: setStyle });
  return (
    <>
      <SubtitleStylePanel
        tab={tab}
        onTabChange={onTabChange}
        style={style}
        onStyleChange={(changes) => setStyle({ ...style, ...changes })}
        exportSettings={exportSettings}
        onExportChange={(changes) => useBurnSettingsStore.getState().updateExportSettings(changes)}
        fonts={fonts.fonts}
        fontsLoaded={fonts.loaded}
        resolvedFont={fonts.font}
        fontStatusKey={fonts.problemKey}
        onFontChange={(font) => {
          chooseBurnFont(style, font);
          fonts.setFont(font);
        }}
        presetControls={presetControls}
      />
      {nameDialog}
    </>
  );
}

export function BurnInSettingsDialog({ open, onOpenChange, ...panel }: PanelProps & { open: boolean; onOpenChange: (open: boolean) => void }) {
  const { t } = useTranslation("transcription");
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent
        data-testid="burn-in-dialog"
        className="flex w-[380px] max-w-[380px] flex-col gap-3 p-5"
        style={{ height: 580, maxHeight: "84vh" }}
      >
        <DialogTitle>{t("settings.burnInVideoSettings")}</DialogTitle>
        <DialogDescription className="sr-only">{t("settings.burnInVideoSettingsDescription")}</DialogDescription>
        <div className="min-h-0 flex-1 overflow-y-auto">
          <BurnInPanel {...panel} />
        </div>
        <DialogFooter>
          <Button onClick={() => onOpenChange(false)}>{t("actions.confirm")}</Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
