// The burn style and export panel: a "Style" tab (presets, ASS override, font, style fields) and
// an "Export" tab (encoding settings and, where the host asks, the output folder). The host keeps
// the current style, the tracked preset and the name dialog; the panel only reports changes.
//
// Exports: SubtitleStylePanel, SubtitleStylePanelProps, StylePanelTab, PresetControls
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Ban, Clapperboard, Copy, Ellipsis, Palette, PencilLine, RotateCcw, Save, SaveAll, Trash2, Undo2 } from "lucide-react";
import type { SubtitleBurnFont } from "../../../bridge/commands";
import { cn } from "../../../lib/cn";
import { Button } from "../../../components/ui/button";
import { SegmentedTabs, TabPane } from "../../../components/ui/segmented-tabs";
import { Switch } from "../../../components/ui/switch";
import {
  CompactSelectTrigger,
  Select,
  SelectContent,
  SelectItem,
  SelectValue,
} from "../../../components/ui/select";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from "../../../components/ui/dropdown-menu";
import { normalizeColor, type ExportSettings, type StylePreset, type SubtitleStyle } from "../../../stores/burnSettings/records";
import { FONT_SCROLL_BOUNDARY, FontPicker } from "../fonts/FontPicker";
import { ColorSwatch, CommittingNumberField, Field, PlainNumberField } from "./fields";

export type StylePanelTab = "style" | "export";

export interface PresetControls {
  presets: StylePreset[];
  selectedPresetId: string;
  dirty: boolean;
  onSelect(id: string): void;
  onSave(): void;
  onSaveAs(): void;
  onReset(): void;
  onDuplicate(): void;
  onRename(): void;
  onDelete(): void;
}

export interface SubtitleStylePanelProps {
  tab: StylePanelTab;
  onTabChange(tab: StylePanelTab): void;
  style: Partial<SubtitleStyle>;
  onStyleChange(changes: Partial<SubtitleStyle>): void;
  exportSettings: ExportSettings;
  onExportChange(changes: Partial<ExportSettings>): void;
  fonts: SubtitleBurnFont[];
  fontsLoaded: boolean;
  resolvedFont?: SubtitleBurnFont;
  /** Translation key of the font problem ("subtitleBurn.errors.…"), if any. */
  fontStatusKey?: string;
  onFontChange(font: SubtitleBurnFont): void;
  onFontPickerToggle?(open: boolean): void;
  presetControls?: PresetControls;
  isAssLike?: boolean;
  overrideAss?: boolean;
  onOverrideAssChange?(value: boolean): void;
  showOutputFolder?: boolean;
  outputFolder?: string;
  outputFolderLabel?: string;
  onPickOutputFolder?(): void;
  onClearOutputFolder?(): void;
  tabListClassName?: string;
  contentClassName?: string;
  className?: string;
}

// A thin scroll bar that stays in sight: at the smallest window the last controls are below the
// fold, and a hidden bar would give no hint that they are there.
const scrollingContent =
  "h-full overflow-y-auto [scrollbar-width:thin] [scrollbar-gutter:stable] [&::-webkit-scrollbar]:w-1.5 [&::-webkit-scrollbar-thumb]:rounded-full [&::-webkit-scrollbar-thumb]:bg-muted-foreground/40";

function Row({ children }: { children: ReactNode }) {
  return <div className="grid grid-cols-2 gap-3">{children}</div>;
}

// The export choices' longest names (French "Copier l'audio", Indonesian "Sangat cepat") do not
// fit half the narrow panel: a pair shares a row only where the row is wide enough.
function SelectRow({ children }: { children: ReactNode }) {
  return <div className="grid grid-cols-[repeat(auto-fit,minmax(170px,1fr))] gap-3">{children}</div>;
}

function OptionSelect<V extends string>({
  label,
  value,
  options,
  disabled,
  onChange,
}: {
  label: string;
  value: V;
  options: readonly (readonly [V, string])[];
  disabled?: boolean;
  onChange(value: V): void;
}) {
  return (
    <Field label={label} className={cn(disabled && "opacity-50")}>
      <Select value={value} onValueChange={(v) => onChange(v as V)} disabled={disabled}>
        <CompactSelectTrigger aria-label={label}>
          <SelectValue />
        </CompactSelectTrigger>
        <SelectContent>
          {options.map(([v, text]) => (
            <SelectItem key={v} value={v}>
              {text}
            </SelectItem>
          ))}
        </SelectContent>
      </Select>
    </Field>
  );
}

function PresetRow({ controls }: { controls: PresetControls }) {
  const { t } = useTranslation("transcription");
  const { presets, selectedPresetId, dirty } = controls;
  return (
    <div className="flex flex-col gap-1.5">
      <div className="flex items-center gap-2 text-xs font-medium text-muted-foreground">
        <span>{t("subtitleBurn.stylePreset")}</span>
        {dirty && <span className="rounded bg-primary/10 px-1.5 py-0.5 text-[11px] text-primary">{t("subtitleBurn.presetDirty")}</span>}
      </div>
      <div className="flex items-center gap-2">
        <Select value={selectedPresetId} onValueChange={controls.onSelect}>
          <CompactSelectTrigger aria-label={t("subtitleBurn.stylePreset")} className="min-w-0 flex-1">
            <SelectValue />
          </CompactSelectTrigger>
          <SelectContent>
            {presets.map((p) => (
              <SelectItem key={p.id} value={p.id}>
                {p.name}
              </SelectItem>
            ))}
          </SelectContent>
        </Select>
        <DropdownMenu>
          <DropdownMenuTrigger asChild>
            <Button variant="flat" size="icon-sm" aria-label={t("subtitleBurn.stylePreset")}>
              <Ellipsis />
            </Button>
          </DropdownMenuTrigger>
          <DropdownMenuContent align="end">
            <DropdownMenuItem disabled={!dirty} onSelect={controls.onSave}>
              <Save className="size-4" />
              {t("subtitleBurn.savePreset")}
            </DropdownMenuItem>
            <DropdownMenuItem onSelect={controls.onSaveAs}>
              <SaveAll className="size-4" />
              {t("subtitleBurn.saveAsPreset")}
            </DropdownMenuItem>
            <DropdownMenuItem disabled={!dirty} onSelect={controls.onReset}>
              <RotateCcw className="size-4" />
              {t("subtitleBurn.resetPreset")}
            </DropdownMenuItem>
            <DropdownMenuSeparator />
            <DropdownMenuItem onSelect={controls.onDuplicate}>
              <Copy className="size-4" />
              {t("subtitleBurn.duplicatePreset")}
            </DropdownMenuItem>
            <DropdownMenuItem onSelect={controls.onRename}>
              <PencilLine className="size-4" />
              {t("subtitleBurn.renamePreset")}
            </DropdownMenuItem>
            <DropdownMenuItem disabled={presets.length <= 1} onSelect={controls.onDelete}>
              <Trash2 className="size-4" />
              {t("subtitleBurn.deletePreset")}
            </DropdownMenuItem>
          </DropdownMenuContent>
        </DropdownMenu>
      </div>
    </div>
  );
}

function StyleTab(props: SubtitleStylePanelProps) {
  const { t } = useTranslation("transcription");
  const { style, onStyleChange: change } = props;
  const boxOn = style.box_enabled === true;
  const boxColor = normalizeColor(style.box_color, "#000000");
  return (
    <div className="flex flex-col gap-4">
      {props.presetControls && <PresetRow controls={props.presetControls} />}
      {props.isAssLike && props.onOverrideAssChange && (
        <div className="flex flex-col gap-2 rounded-lg bg-muted/40 p-3">
          <p className="text-xs text-muted-foreground">{t("subtitleBurn.assStyleHint")}</p>
          <label className="flex items-center justify-between gap-3 text-[13px]">
            <span>{t("subtitleBurn.overrideAssStyle")}</span>
            <Switch
              aria-label={t("subtitleBurn.overrideAssStyle")}
              checked={props.overrideAss === true}
              onCheckedChange={props.onOverrideAssChange}
            />
          </label>
        </div>
      )}
      <Field label={t("subtitleBurn.font")}>
        <FontPicker
          fonts={props.fonts}
          loaded={props.fontsLoaded}
          resolvedFont={props.resolvedFont}
          statusKey={props.fontStatusKey}
          onChoose={props.onFontChange}
          onToggle={props.onFontPickerToggle}
        />
      </Field>
      <Row>
        <Field label={t("subtitleBurn.fontSize")}>
          <CommittingNumberField
            label={t("subtitleBurn.fontSize")}
            value={style.font_size}
            fallback={52}
            min={12}
            max={240}
            onCommit={(font_size) => change({ font_size })}
          />
        </Field>
        <Field label={t("subtitleBurn.bottomMarginPercent")}>
          <CommittingNumberField
            label={t("subtitleBurn.bottomMarginPercent")}
            value={style.bottom_margin_percent}
            fallback={6}
            min={0}
            max={50}
            onCommit={(bottom_margin_percent) => change({ bottom_margin_percent, position: "bottom" })}
          />
        </Field>
      </Row>
      <Row>
        <Field label={t("subtitleBurn.lineSpacing")}>
          <PlainNumberField
            label={t("subtitleBurn.lineSpacing")}
            value={style.line_spacing}
            min={-20}
            max={80}
            onChange={(line_spacing) => change({ line_spacing })}
          />
        </Field>
      </Row>
      <Row>
        <Field label={t("subtitleBurn.primaryColor")}>
          <ColorSwatch
            label={t("subtitleBurn.primaryColor")}
            value={style.primary_color ?? "#FFFFFF"}
            onPick={(primary_color) => change({ primary_color })}
          />
        </Field>
        <Field label={t("subtitleBurn.outlineWidth")} className={cn(boxOn && "opacity-50")}>
          <div className="flex items-center gap-2">
            <PlainNumberField
              label={t("subtitleBurn.outlineWidth")}
              value={style.outline_width}
              min={0}
              max={12}
              disabled={boxOn}
              onChange={(outline_width) => change({ outline_width })}
            />
            <ColorSwatch
              label={t("subtitleBurn.outlineColor")}
              value={normalizeColor(style.outline_color, "#000000")}
              disabled={boxOn}
              onPick={(outline_color) => change({ outline_color })}
            />
          </div>
        </Field>
      </Row>
      <Row>
        <Field label={t("subtitleBurn.shadow")}>
          <div className="flex items-center gap-2">
            <PlainNumberField
              label={t("subtitleBurn.shadow")}
              value={style.shadow}
              min={0}
              max={12}
              onChange={(shadow) => change({ shadow })}
            />
            <ColorSwatch
              label={t("subtitleBurn.shadowColor")}
              value={normalizeColor(style.shadow_color, "#000000")}
              onPick={(shadow_color) => change({ shadow_color })}
            />
          </div>
        </Field>
        <Field label={t("subtitleBurn.boxColor")}>
          <div className="flex items-center gap-2">
            <button
              type="button"
              title={t("subtitleBurn.boxDisabled")}
              aria-label={t("subtitleBurn.boxDisabled")}
              aria-pressed={!boxOn}
              className={cn(
                "inline-flex size-8 items-center justify-center rounded-md border border-border/70 text-muted-foreground",
                !boxOn && "ring-2 ring-primary/60",
              )}
              onClick={() => change({ box_enabled: false, background: "outline" })}
            >
              <Ban className="size-4" />
            </button>
            <ColorSwatch
              label={t("subtitleBurn.boxColor")}
              value={boxColor}
              className={cn(boxOn ? "ring-2 ring-primary/60" : "opacity-50")}
              onClick={() => {
                if (!boxOn) change({ box_enabled: true, background: "box" });
              }}
              onPick={(box_color) => change({ box_enabled: true, background: "box", box_color })}
            />
          </div>
        </Field>
      </Row>
    </div>
  );
}

function OutputFolderRow(props: SubtitleStylePanelProps) {
  const { t } = useTranslation("transcription");
  const folder = props.outputFolder ?? "";
  return (
    <Field label={t("bottomBar.saveTo")}>
      <div className="flex items-center gap-2">
        <Button
          variant="flat"
          size="sm"
          className="min-w-0 flex-1 justify-start"
          title={folder !== "" ? folder : t("bottomBar.saveToSource")}
          onClick={props.onPickOutputFolder}
        >
          <span className="truncate">{props.outputFolderLabel}</span>
        </Button>
        {folder !== "" && (
          <Button
            variant="ghost"
            size="icon-sm"
            title={t("bottomBar.revertOriginal")}
            aria-label={t("bottomBar.revertOriginal")}
            onClick={props.onClearOutputFolder}
          >
            <Undo2 />
          </Button>
        )}
      </div>
    </Field>
  );
}

function ExportTab(props: SubtitleStylePanelProps) {
  const { t } = useTranslation("transcription");
  const { exportSettings: s, onExportChange: change } = props;
  const aac = s.audioMode === "aac";
  return (
    <div className="flex flex-col gap-4">
      <SelectRow>
        <OptionSelect
          label={t("subtitleBurn.container")}
          value={s.container}
          options={[["mp4", "MP4"], ["mov", "MOV"], ["mkv", "MKV"]] as const}
          onChange={(container) => change({ container })}
        />
        <OptionSelect
          label={t("subtitleBurn.videoCodec")}
          value={s.videoCodec}
          options={[["h264", "H.264"], ["h265", "H.265"]] as const}
          onChange={(videoCodec) => change({ videoCodec })}
        />
      </SelectRow>
      <SelectRow>
        <OptionSelect
          label={t("subtitleBurn.quality")}
          value={s.qualityMode}
          options={
            [
              ["quality", t("subtitleBurn.qualityQuality")],
              ["balanced", t("subtitleBurn.qualityBalanced")],
              ["small", t("subtitleBurn.qualitySmall")],
              ["custom", t("subtitleBurn.qualityCustom")],
            ] as const
          }
          onChange={(qualityMode) => change({ qualityMode })}
        />
        <OptionSelect
          label={t("subtitleBurn.encoderPreset")}
          value={s.encoderPreset}
          options={
            [
              ["veryfast", t("subtitleBurn.encoderPresetVeryFast")],
              ["medium", t("subtitleBurn.encoderPresetMedium")],
            ] as const
          }
          onChange={(encoderPreset) => change({ encoderPreset })}
        />
      </SelectRow>
      {s.qualityMode === "custom" && (
        <SelectRow>
          <Field label={t("subtitleBurn.crf")}>
            <PlainNumberField label={t("subtitleBurn.crf")} value={s.crf} min={18} max={30} onChange={(crf) => change({ crf })} />
          </Field>
        </SelectRow>
      )}
      <SelectRow>
        <OptionSelect
          label={t("subtitleBurn.audioMode")}
          value={s.audioMode}
          options={[["copy", t("subtitleBurn.audioCopy")], ["aac", "AAC"]] as const}
          onChange={(audioMode) => change({ audioMode })}
        />
        <OptionSelect
          label={t("subtitleBurn.audioBitrate")}
          value={s.audioBitrate}
          disabled={!aac}
          options={[["128k", "128k"], ["192k", "192k"], ["256k", "256k"]] as const}
          onChange={(audioBitrate) => change({ audioBitrate })}
        />
      </SelectRow>
      {props.showOutputFolder && <OutputFolderRow {...props} />}
    </div>
  );
}

export function SubtitleStylePanel(props: SubtitleStylePanelProps) {
  const { t } = useTranslation("transcription");
  const contentProps = { [FONT_SCROLL_BOUNDARY]: "" };
  return (
    <SegmentedTabs
      value={props.tab}
      onValueChange={(v) => props.onTabChange(v === "export" ? "export" : "style")}
      tabs={[
        { value: "style", label: t("subtitleBurn.styleTab"), icon: Palette },
        { value: "export", label: t("subtitleBurn.exportTab"), icon: Clapperboard },
      ]}
      className={props.className}
      barClassName={props.tabListClassName}
    >
      <TabPane value="style">
        <div {...contentProps} className={cn(scrollingContent, "px-6 py-3", props.contentClassName)}>
          <StyleTab {...props} />
        </div>
      </TabPane>
      <TabPane value="export">
        <div {...contentProps} className={cn(scrollingContent, "px-6 py-3", props.contentClassName)}>
          <ExportTab {...props} />
        </div>
      </TabPane>
    </SegmentedTabs>
  );
}
