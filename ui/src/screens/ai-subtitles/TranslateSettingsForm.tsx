import { useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { showToast } from "../../bridge/toast";
import { FormSection } from "../../components/ui/form-section";
import { useAiWorkspacesStore } from "../../stores/aiSubtitles";
import { SUBTITLE_FORMATS } from "../../stores/aiSubtitles/tables";
import { ApiKeyPrompt } from "./ApiKeyPrompt";
import { blocksStart, checkTranslateRequirements, type ApiKeyIssue } from "./apiKeys";
import { LanguageSelect, StartButton, ToggleOption } from "./formParts";
import { OutputFolderField } from "./OutputFolderField";
import type { SettingsFormProps } from "./TranscribeSettingsForm";
import { toggleTranslateFormat } from "./translateFormats";
import { useKeyNotice } from "./useKeyNotice";

/** Edits the store's translation options directly: every choice is kept at once. */
export function TranslateSettingsForm({
  submitLabel,
  submitDisabled,
  submitting = false,
  apiKeyStatuses,
  refreshApiKeyStatuses,
  onConfigureApiKeys,
  onSubmit,
}: SettingsFormProps) {
  const { t } = useTranslation("transcription");
  const options = useAiWorkspacesStore((s) => s.translateOptions);
  const formats = options.outputFormats && options.outputFormats.length > 0 ? options.outputFormats : ["srt"];
  const [checking, setChecking] = useState(false);
  const liveIssue = useMemo(() => (apiKeyStatuses ? checkTranslateRequirements(apiKeyStatuses) : null), [apiKeyStatuses]);
  const relevance = JSON.stringify(apiKeyStatuses);
  const notice = useKeyNotice(liveIssue, relevance);

  const toggle = (id: string) => {
    const next = toggleTranslateFormat(options.outputFormats, id);
    if (next.refused) showToast({ title: t(next.refused) });
    useAiWorkspacesStore.getState().setTranslateOptions({ outputFormats: next.formats });
  };

  const disabled = submitDisabled || checking;
  const start = async () => {
    if (disabled || submitting) return;
    if (blocksStart(notice.shown)) {
      notice.remember(notice.shown, relevance);
      notice.shake();
      return;
    }
    setChecking(true);
    let issue: ApiKeyIssue;
    let used = apiKeyStatuses;
    try {
      used = (await refreshApiKeyStatuses()) ?? apiKeyStatuses;
      issue = used ? checkTranslateRequirements(used) : { type: "statusCheckFailed" };
    } catch (e) {
      console.error("[TranslateSettingsForm] Failed to check API key status:", e);
      issue = { type: "statusCheckFailed" };
    } finally {
      setChecking(false);
    }
    notice.remember(issue, JSON.stringify(used));
    if (issue.type === "none") await onSubmit();
  };

  return (
    <div className="flex h-full min-h-0 flex-col gap-4" data-testid="translate-form">
      <div className="flex min-h-0 flex-1 flex-col gap-4 overflow-y-auto">
        <FormSection label={t("settings.targetLanguage")}>
          <LanguageSelect
            value={options.targetLanguage}
            onChange={(code) => useAiWorkspacesStore.getState().setTranslateOptions({ targetLanguage: code })}
            placeholder={t("settings.selectLanguage")}
            testId="target-language"
          />
        </FormSection>
        <FormSection label={t("settings.outputFormat")} contentClassName="grid grid-cols-[repeat(auto-fit,minmax(120px,1fr))] gap-2">
          {SUBTITLE_FORMATS.map((f) => (
            <ToggleOption key={f.id} label={f.name} selected={formats.includes(f.id)} onToggle={() => toggle(f.id)} />
          ))}
        </FormSection>
        <OutputFolderField />
      </div>
      <div className="flex flex-col gap-2">
        <ApiKeyPrompt issue={notice.shown} emphasized={notice.emphasized} shaking={notice.shaking} onConfigureApiKeys={onConfigureApiKeys} />
        <StartButton label={submitLabel} disabled={disabled} busy={submitting} onPress={() => void start()} />
      </div>
    </div>
  );
}
