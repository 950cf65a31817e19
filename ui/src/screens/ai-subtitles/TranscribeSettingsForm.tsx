import { Suspense, useEffect, useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { CircleHelp, Settings2 } from "lucide-react";
import { showToast } from "../../bridge/toast";
import { Button } from "../../components/ui/button";
import { FormSection } from "../../components/ui/form-section";
import { RadioGroup, RadioGroupItem } from "../../components/ui/checkbox";
import { SegmentedTabs, TabPane } from "../../components/ui/segmented-tabs";
import { Select, SelectContent, SelectItem, SelectTrigger } from "../../components/ui/select";
import { Tooltip, TooltipContent, TooltipTrigger } from "../../components/ui/tooltip";
import { afterFirstPaint } from "../../lib/afterFirstPaint";
import { cn } from "../../lib/cn";
import { lazyPart } from "../../lib/lazyPart";
import { useAiWorkspacesStore } from "../../stores/aiSubtitles";
import {
  BURN_IN_SOURCES,
  REFINEMENT_MODES,
  SPEECH_MODELS,
  SUBTITLE_FORMATS,
  TRANSCRIPTION_MODES,
  TRANSCRIPT_FORMATS,
  type RefinementMode,
  type TranscriptionMode,
} from "../../stores/aiSubtitles/tables";
import { requireBurnFont } from "../../stores/burnSettings/fonts";
import type { StylePanelTab } from "../subtitle-burn/panel/SubtitleStylePanel";
import { storedExportSettings } from "../../stores/burnSettings/store";
import { ApiKeyPrompt } from "./ApiKeyPrompt";
import { blocksStart, checkApiKeyRequirements, type ApiKeyIssue, type ApiKeyStatuses } from "./apiKeys";
import { useFormBurnFonts } from "./burnFonts";
import { CheckRow, FormatChecks, LanguageSelect, StartButton } from "./formParts";
import { OutputFolderField } from "./OutputFolderField";
import { useKeyNotice } from "./useKeyNotice";
import {
  derive,
  fillWorkingCopy,
  formatsComplete,
  setPreAnalysis,
  setRefinement,
  setSubtitles,
  setTranscript,
  setTranslate,
  startWrites,
  toggleFormat,
  type Edit,
  type FormatField,
  type WorkingCopy,
} from "./workingCopy";

export interface SettingsFormProps {
  submitLabel: string;
  submitDisabled: boolean;
  /** A submission is running: the button shows a spinner and ignores presses. */
  submitting?: boolean;
  apiKeyStatuses: ApiKeyStatuses | null;
  refreshApiKeyStatuses: () => Promise<ApiKeyStatuses | null>;
  onConfigureApiKeys: () => void;
  onSubmit: () => void | Promise<void>;
}

export interface TranscribeSettingsFormProps extends SettingsFormProps {
  hasAudioInput: boolean;
}

function issueFor(wc: WorkingCopy, hasAudioInput: boolean, statuses: ApiKeyStatuses): ApiKeyIssue {
  const d = derive(wc, hasAudioInput);
  return checkApiKeyRequirements(wc.transcribeModel, d.resolved.enablePreAnalysis, d.resolved.refinementMode, wc.outputMode, d.translateEffective, statuses);
}

function relevanceOf(wc: WorkingCopy, hasAudioInput: boolean, statuses: ApiKeyStatuses | null): string {
  const d = derive(wc, hasAudioInput);
  return JSON.stringify([wc.transcribeModel, d.resolved, wc.outputMode, d.translateEffective, statuses]);
}

// The burn-in style dialog, with the style panel and font picker, loads after the first paint.
const BurnInSettingsDialog = lazyPart(() => import("./BurnInSettingsDialog").then((m) => m.BurnInSettingsDialog));

export function TranscribeSettingsForm({
  submitLabel,
  submitDisabled,
  submitting = false,
  hasAudioInput,
  apiKeyStatuses,
  refreshApiKeyStatuses,
  onConfigureApiKeys,
  onSubmit,
}: TranscribeSettingsFormProps) {
  const { t } = useTranslation("transcription");
  const refineOptions = useAiWorkspacesStore((s) => s.transcribeWithRefineOptions);
  const modeOptions = useAiWorkspacesStore((s) => s.transcriptionModeOptions);
  const [wc, setWc] = useState(() => fillWorkingCopy({ transcribeWithRefineOptions: refineOptions, transcriptionModeOptions: modeOptions }));
  // The copy is filled again when the stored records change, in the render that sees them (an
  // effect would draw the form once more on every mount, with the same values).
  const [filledFrom, setFilledFrom] = useState({ refineOptions, modeOptions });
  if (filledFrom.refineOptions !== refineOptions || filledFrom.modeOptions !== modeOptions) {
    setFilledFrom({ refineOptions, modeOptions });
    setWc(fillWorkingCopy({ transcribeWithRefineOptions: refineOptions, transcriptionModeOptions: modeOptions }));
  }

  const [tab, setTab] = useState("transcribe");
  const [dialogOpen, setDialogOpen] = useState(false);
  // Once opened the dialog stays mounted, so that it can animate its closing.
  const [dialogMounted, setDialogMounted] = useState(false);
  if (dialogOpen && !dialogMounted) setDialogMounted(true);
  useEffect(() => afterFirstPaint(() => void BurnInSettingsDialog.preload()), []);
  const [dialogTab, setDialogTab] = useState<StylePanelTab>("style");
  const [checking, setChecking] = useState(false);

  const d = derive(wc, hasAudioInput);
  const fonts = useFormBurnFonts(d.burnInEffective || dialogOpen);
  const fontProblem = d.burnInEffective ? fonts.problemKey : undefined;

  const liveIssue = useMemo(() => (apiKeyStatuses ? issueFor(wc, hasAudioInput, apiKeyStatuses) : null), [wc, hasAudioInput, apiKeyStatuses]);
  const notice = useKeyNotice(liveIssue, relevanceOf(wc, hasAudioInput, apiKeyStatuses));

  const apply = (edit: Edit) => {
    if (edit.refused !== undefined) showToast({ title: t(edit.refused) });
    else setWc(edit.wc);
  };
  const toggle = (field: FormatField, id: string) => apply(toggleFormat(wc, field, id));

  const chooseMode = (mode: TranscriptionMode) => setWc((w) => ({ ...w, mode }));

  const disabled = submitDisabled || checking || !formatsComplete(wc, d) || fontProblem !== undefined;

  const start = async () => {
    if (disabled || submitting) return;
    if (blocksStart(notice.shown)) {
      notice.remember(notice.shown, relevanceOf(wc, hasAudioInput, apiKeyStatuses));
      notice.shake();
      return;
    }
    setChecking(true);
    let proceed = false;
    try {
      let issue: ApiKeyIssue;
      let used: ApiKeyStatuses | null = apiKeyStatuses;
      try {
        used = (await refreshApiKeyStatuses()) ?? apiKeyStatuses;
        issue = used ? issueFor(wc, hasAudioInput, used) : { type: "statusCheckFailed" };
      } catch (e) {
        console.error("[TranscribeSettingsForm] Failed to check API key status:", e);
        issue = { type: "statusCheckFailed" };
      }
      notice.remember(issue, relevanceOf(wc, hasAudioInput, used));
      if (issue.type !== "none") return;
      if (d.burnInEffective) {
        try {
          await requireBurnFont();
        } catch (e) {
          console.warn("[TranscribeSettingsForm] Subtitle burn font is unavailable:", e);
          setDialogTab("style");
          setDialogOpen(true);
          showToast({ title: t("subtitleBurn.errors.fontUnavailable") });
          return;
        }
      }
      const writes = startWrites(wc, hasAudioInput, storedExportSettings());
      const store = useAiWorkspacesStore.getState();
      store.setTranscriptionModeOptions(writes.mode);
      store.setTranscribeWithRefineOptions(writes.refine);
      proceed = true;
    } finally {
      setChecking(false);
    }
    if (proceed) await onSubmit();
  };

  const modelName = SPEECH_MODELS.find((m) => m.id === wc.transcribeModel)?.name ?? wc.transcribeModel;
  const modeDescription = TRANSCRIPTION_MODES.find((m) => m.id === wc.mode)?.descriptionKey;

  return (
    <div className="flex h-full min-h-0 flex-col" data-testid="transcribe-form">
      <SegmentedTabs
        value={tab}
        onValueChange={setTab}
        barClassName="px-0"
        tabs={[
          { value: "transcribe", label: t("settings.tabTranscribe") },
          { value: "output", label: t("settings.tabOutput") },
        ]}
      >
        <TabPane value="transcribe" className="flex flex-col gap-4 overflow-y-auto py-3">
          <FormSection label={t("settings.transcriptionModel")}>
            <Select value={wc.transcribeModel} onValueChange={(v) => setWc((w) => ({ ...w, transcribeModel: v }))}>
              <SelectTrigger size="sm" data-testid="model-select">
                <span>{modelName}</span>
              </SelectTrigger>
              <SelectContent>
                {SPEECH_MODELS.map((m) => (
                  <SelectItem key={m.id} value={m.id}>
                    <span className="flex flex-col">
                      <span>{m.name}</span>
                      <span className="text-xs text-muted-foreground">{t(m.descriptionKey)}</span>
                    </span>
                  </SelectItem>
                ))}
              </SelectContent>
            </Select>
          </FormSection>
          <FormSection label={t("settings.transcriptionMode")}>
            <div className="grid grid-cols-3 gap-1.5" role="radiogroup">
              {TRANSCRIPTION_MODES.map((m) => (
                <button
                  key={m.id}
                  type="button"
                  role="radio"
                  aria-checked={wc.mode === m.id}
                  onClick={() => chooseMode(m.id)}
                  className={cn(
                    "h-8 rounded-md border text-[13px]",
                    wc.mode === m.id ? "border-primary bg-primary/10 text-primary" : "border-border hover:bg-muted/50",
                  )}
                >
                  {t(m.labelKey)}
                </button>
              ))}
            </div>
            {modeDescription && <p className="mt-1.5 text-xs text-muted-foreground">{t(modeDescription)}</p>}
          </FormSection>
          {wc.mode === "custom" && (
            <>
              <FormSection label={t("settings.preAnalysis")}>
                <CheckRow
                  label={t("settings.preAnalysisDesc")}
                  checked={wc.custom.enablePreAnalysis}
                  onChange={(on) => setWc((w) => setPreAnalysis(w, on))}
                  testId="pre-analysis"
                />
              </FormSection>
              <FormSection label={t("refinement.title")}>
                <RadioGroup value={wc.custom.refinementMode} onValueChange={(v) => setWc((w) => setRefinement(w, v as RefinementMode))}>
                  {REFINEMENT_MODES.map((r) => {
                    const off = r.id === "none" && wc.custom.enablePreAnalysis;
                    return (
                      <label key={r.id} className={cn("flex items-center gap-2 text-[13px]", off && "opacity-50")}>
                        <RadioGroupItem value={r.id} disabled={off} data-testid={`refinement-${r.id}`} />
                        <span>{t(r.labelKey)}</span>
                        <Tooltip delayDuration={200}>
                          <TooltipTrigger asChild>
                            <CircleHelp className="size-3.5 text-muted-foreground" />
                          </TooltipTrigger>
                          <TooltipContent>{t(r.helpKey)}</TooltipContent>
                        </Tooltip>
                      </label>
                    );
                  })}
                </RadioGroup>
              </FormSection>
            </>
          )}
        </TabPane>
        <TabPane value="output" className="flex flex-col gap-4 overflow-y-auto py-3">
          <FormSection label={t("settings.outputContent")} contentClassName="flex flex-col gap-3">
            <CheckRow label={t("settings.outputMode.subtitles")} checked={d.subtitlesOn} onChange={(on) => apply(setSubtitles(wc, on))} testId="out-subtitles" />
            {d.subtitlesOn && (
              <FormSection label={t("settings.outputFormat")} className="pl-6">
                <FormatChecks formats={SUBTITLE_FORMATS} chosen={wc.outputFormats} onToggle={(id) => toggle("outputFormats", id)} testId="subtitle-formats" />
              </FormSection>
            )}
            <CheckRow
              label={t("settings.translateSubtitles")}
              checked={d.translateEffective}
              disabled={!d.subtitlesOn}
              onChange={(on) => apply(setTranslate(wc, on))}
              testId="out-translate"
            />
            {d.translateEffective && (
              <div className="flex flex-col gap-2 pl-6">
                <LanguageSelect value={wc.translateTargetLanguage} onChange={(v) => setWc((w) => ({ ...w, translateTargetLanguage: v }))} testId="translate-language" />
                <FormatChecks formats={SUBTITLE_FORMATS} chosen={wc.translateOutputFormats} onToggle={(id) => toggle("translateOutputFormats", id)} testId="translate-formats" />
              </div>
            )}
            <CheckRow label={t("settings.outputMode.transcript")} checked={d.transcriptOn} onChange={(on) => apply(setTranscript(wc, on))} testId="out-transcript" />
            {d.transcriptOn && (
              <div className="flex flex-col gap-2 pl-6">
                <LanguageSelect
                  value={wc.transcriptTargetLanguage}
                  onChange={(v) => setWc((w) => ({ ...w, transcriptTargetLanguage: v }))}
                  withAuto
                  autoLabel={t("languages.auto")}
                  testId="transcript-language"
                />
                <FormatChecks formats={TRANSCRIPT_FORMATS} chosen={wc.transcriptOutputFormats} onToggle={(id) => toggle("transcriptOutputFormats", id)} testId="transcript-formats" />
              </div>
            )}
            <BurnInRow
              checked={d.burnInEffective}
              disabled={!d.subtitlesOn || hasAudioInput}
              audioBlocked={hasAudioInput}
              onChange={(on) => setWc((w) => ({ ...w, enableBurnIn: on }))}
            />
            {d.burnInEffective && (
              <div className="flex flex-col gap-2 pl-6">
                <RadioGroup
                  value={d.burnSource}
                  onValueChange={(v) => setWc((w) => ({ ...w, burnInSubtitleSource: v as "original" | "translated" }))}
                  disabled={!d.translateEffective}
                >
                  {BURN_IN_SOURCES.map((s) => (
                    <label key={s.id} className={cn("flex items-center gap-2 text-[13px]", !d.translateEffective && "opacity-50")}>
                      <RadioGroupItem value={s.id} data-testid={`burn-source-${s.id}`} />
                      {t(s.labelKey)}
                    </label>
                  ))}
                </RadioGroup>
                <Button
                  variant="flat"
                  size="sm"
                  className="self-start"
                  data-testid="burn-settings-button"
                  onClick={() => {
                    setDialogTab("style");
                    setDialogOpen(true);
                  }}
                >
                  <Settings2 className="size-3.5" />
                  {t("settings.burnInVideoSettings")}
                </Button>
              </div>
            )}
          </FormSection>
          <OutputFolderField />
        </TabPane>
      </SegmentedTabs>
      <div className="flex flex-col gap-2 pt-3">
        <ApiKeyPrompt issue={notice.shown} emphasized={notice.emphasized} shaking={notice.shaking} onConfigureApiKeys={onConfigureApiKeys} />
        {/* The reason stays by the button whichever tab is open. */}
        {fontProblem && (
          <p id="start-blocked-reason" className="text-xs text-destructive-text" data-testid="burn-font-problem">
            {t(fontProblem)}
          </p>
        )}
        <StartButton
          label={submitLabel}
          disabled={disabled}
          busy={submitting}
          describedBy={fontProblem ? "start-blocked-reason" : undefined}
          onPress={() => void start()}
        />
      </div>
      {dialogMounted && (
        <Suspense fallback={null}>
          <BurnInSettingsDialog open={dialogOpen} onOpenChange={setDialogOpen} tab={dialogTab} onTabChange={setDialogTab} fonts={fonts} />
        </Suspense>
      )}
    </div>
  );
}

function BurnInRow({ checked, disabled, audioBlocked, onChange }: { checked: boolean; disabled: boolean; audioBlocked: boolean; onChange: (on: boolean) => void }) {
  const { t } = useTranslation("transcription");
  const row = <CheckRow label={t("settings.burnInVideo")} checked={checked} disabled={disabled} onChange={onChange} testId="out-burn-in" />;
  if (!audioBlocked) return row;
  return (
    <Tooltip delayDuration={200}>
      <TooltipTrigger asChild>
        <div data-testid="burn-in-audio-blocked">{row}</div>
      </TooltipTrigger>
      <TooltipContent>{t("settings.burnInVideoAudioDisabled")}</TooltipContent>
    </Tooltip>
  );
}
