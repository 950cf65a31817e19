// The translation screen's door: a file the translate step can never read is refused when it
// is added, with the back end's own reason, instead of failing later with a Retry that cannot
// help. ASS/SSA is known by its name; a file that is not UTF-8 by the code of the back end's
// cue reader's refusal.

import type { TFunction } from "i18next";
import { CommandError, loadSubtitleBurnCues } from "../../bridge/commands";
import { extensionOf } from "../../bridge/files";
import { showToast } from "../../bridge/toast";
import { useAiWorkspacesStore } from "../../stores/aiSubtitles";

/** The back end's reason for a file that is not UTF-8, at the end of its refusal. */
export const NOT_UTF8_TEXT = "the file is not UTF-8 text; save it as UTF-8";
/** The code of that refusal. */
export const NOT_UTF8_CODE = "SUBTITLE_NOT_UTF8";

export const isAssLike = (path: string) => ["ass", "ssa"].includes(extensionOf(path));

const fileName = (path: string) => path.split(/[/\\]/).pop() ?? path;

function refuse(path: string, reasonKey: string, t: TFunction): void {
  showToast({ title: t("transcription:rejection.cannotTranslate", { name: fileName(path) }), description: t(`transcription:${reasonKey}`) });
}

/** Refuses the ASS/SSA files of a batch at once; answers the paths that may go on the list. */
export function admitByName(paths: readonly string[], t: TFunction): string[] {
  for (const path of paths.filter(isAssLike)) refuse(path, "rejection.assNotTranslated", t);
  return paths.filter((p) => !isAssLike(p));
}

/** Reads each newly listed file once; one that is not UTF-8 leaves the list and says why. */
export async function checkEncodings(paths: readonly string[], t: TFunction): Promise<void> {
  await Promise.all(
    paths.map((path) =>
      loadSubtitleBurnCues(path).then(
        () => undefined,
        (e: unknown) => {
          if (!(e instanceof CommandError) || e.code !== NOT_UTF8_CODE) return;
          const store = useAiWorkspacesStore.getState();
          store.setFiles("translate", store.fileLists.translate.filter((f) => f.path !== path));
          refuse(path, "rejection.notUtf8", t);
        },
      ),
    ),
  );
}
