import { useTranslation } from "react-i18next";
import { KeyRound } from "lucide-react";
import { cn } from "../../lib/cn";
import type { ApiKeyIssue } from "./apiKeys";

const PROVIDER_NAME = { groq: "Groq", openai: "OpenAI" } as const;

function issueTitle(issue: ApiKeyIssue, t: (key: string, o?: Record<string, unknown>) => string): string {
  switch (issue.type) {
    case "transcribeKey":
      return t(issue.geminiAlsoNeeded ? "apiKeyPrompt.transcribeKey.titleWithGemini" : "apiKeyPrompt.transcribeKey.title", {
        provider: PROVIDER_NAME[issue.provider],
      });
    case "invalidTranscribeModel":
      return t("apiKeyPrompt.invalidTranscribeModel.title");
    case "transcribeGemini":
      return t("apiKeyPrompt.transcribeGemini.title");
    case "translateGemini":
      return t("apiKeyPrompt.translateGemini.title");
    case "statusCheckFailed":
      return t("apiKeyPrompt.statusCheckFailed.title");
    default:
      return "";
  }
}

export function ApiKeyPrompt({
  issue,
  emphasized,
  shaking,
  onConfigureApiKeys,
}: {
  issue: ApiKeyIssue | null;
  emphasized: boolean;
  shaking: boolean;
  onConfigureApiKeys: () => void;
}) {
  const { t } = useTranslation("transcription");
  if (!issue || issue.type === "none") return null;
  return (
    <div
      role="status"
      aria-live="polite"
      data-testid="api-key-prompt"
      data-emphasized={emphasized ? "true" : undefined}
      data-shaking={shaking ? "true" : undefined}
      className={cn(
        "flex items-center gap-2 rounded-lg border px-3 py-2 text-[13px]",
        emphasized ? "border-primary/50 bg-primary/10 text-primary" : "border-border bg-muted/40 text-muted-foreground",
        shaking && "anim-shake",
      )}
    >
      <KeyRound className="size-4 shrink-0" />
      <span className="min-w-0 flex-1">{issueTitle(issue, t)}</span>
      <button type="button" className="shrink-0 font-medium text-primary hover:underline" onClick={onConfigureApiKeys}>
        {t("apiKeyPrompt.actions.configure")}
      </button>
    </div>
  );
}
