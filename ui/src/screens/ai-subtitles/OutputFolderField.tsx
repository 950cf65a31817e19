import { useTranslation } from "react-i18next";
import { FolderOpen, RotateCcw } from "lucide-react";
import { getFolderName } from "../../bridge/files";
import { Button } from "../../components/ui/button";
import { FormSection } from "../../components/ui/form-section";
import { Tooltip, TooltipContent, TooltipTrigger } from "../../components/ui/tooltip";
import { openDialog } from "../../lib/shell";
import { useAiWorkspacesStore } from "../../stores/aiSubtitles";

export function OutputFolderField() {
  const { t } = useTranslation("transcription");
  const outputDir = useAiWorkspacesStore((s) => s.outputDir);
  const choose = async () => {
    try {
      const picked = await openDialog({ directory: true, multiple: false });
      const dir = Array.isArray(picked) ? picked[0] : picked;
      if (dir) useAiWorkspacesStore.getState().setOutputDir(dir);
    } catch (e) {
      console.error("Failed to select directory:", e);
    }
  };
  return (
    <FormSection label={t("bottomBar.saveTo")}>
      <div className="flex items-center gap-1.5">
        <Tooltip delayDuration={300}>
          <TooltipTrigger asChild>
            <button
              type="button"
              data-testid="output-folder"
              onClick={() => void choose()}
              className="flex h-8 min-w-0 flex-1 items-center gap-2 rounded-md border bg-background px-2.5 text-left text-[13px] hover:bg-muted/50"
            >
              <FolderOpen className="size-3.5 shrink-0 text-muted-foreground" />
              <span className="truncate">{outputDir ? getFolderName(outputDir) : t("bottomBar.originalDir")}</span>
            </button>
          </TooltipTrigger>
          <TooltipContent>{outputDir || t("bottomBar.saveToSource")}</TooltipContent>
        </Tooltip>
        {outputDir && (
          <Tooltip delayDuration={300}>
            <TooltipTrigger asChild>
              <Button
                variant="ghost"
                size="icon-sm"
                aria-label={t("bottomBar.revertOriginal")}
                onClick={() => useAiWorkspacesStore.getState().setOutputDir("")}
              >
                <RotateCcw className="size-3.5" />
              </Button>
            </TooltipTrigger>
            <TooltipContent>{t("bottomBar.revertOriginal")}</TooltipContent>
          </Tooltip>
        )}
      </div>
    </FormSection>
  );
}
