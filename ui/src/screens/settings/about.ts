// The About tab's rules that do not need the page: the version line and what the update
// button and the status line show for each updater status.

import { downloadPercent, type UpdateInfo, type UpdateProgress, type UpdateStatus } from "../../stores/updater";

/** "1.2.3 (build 7)" → version "1.2.3", build "(build 7)"; without a trailing group the build is empty. */
export function splitVersionBuild(text: string): { version: string; build: string } {
  const trimmed = text.trim();
  const match = /^(.*?)(\([^()]*\))$/s.exec(trimmed);
  if (!match) return { version: trimmed, build: "" };
  return { version: match[1].trim(), build: match[2] };
}

export interface UpdateView {
  labelKey: string;
  disabled: boolean;
  spinner: boolean;
  installIcon: boolean;
  /** The status line; empty when nothing is to be said. */
  line: string;
  isError: boolean;
}

type Translate = (key: string, options?: Record<string, unknown>) => string;

export function updateView(
  state: { status: UpdateStatus; progress: UpdateProgress; updateInfo: UpdateInfo | null; error: string | null },
  t: Translate,
): UpdateView {
  const base = { disabled: false, spinner: false, installIcon: false, line: "", isError: false };
  switch (state.status) {
    case "checking":
      return { ...base, labelKey: "settings:update.checking", disabled: true, spinner: true };
    case "update-available": {
      const version = state.updateInfo?.version;
      return {
        ...base,
        labelKey: "settings:update.installUpdate",
        installIcon: true,
        line: version ? t("settings:update.newVersionAvailable", { version }) : "",
      };
    }
    case "downloading": {
      const percent = downloadPercent(state.progress);
      const text = t("settings:update.downloading");
      return {
        ...base,
        labelKey: "settings:update.downloading",
        disabled: true,
        spinner: true,
        line: percent > 0 ? `${text} ${percent}%` : text,
      };
    }
    case "ready-to-install":
      return { ...base, labelKey: "settings:update.installUpdate", installIcon: true, line: t("settings:update.updateReady") };
    case "installing":
      return { ...base, labelKey: "settings:update.installing", disabled: true, spinner: true, line: t("settings:update.installing") };
    case "up-to-date":
      return { ...base, labelKey: "settings:update.checkUpdate", line: t("settings:update.upToDate") };
    case "error":
      return { ...base, labelKey: "settings:update.checkUpdate", line: state.error || t("settings:update.checkFailed"), isError: true };
    default:
      return { ...base, labelKey: "settings:update.checkUpdate" };
  }
}

/** The button installs when there is something to install, and checks otherwise. */
export const buttonInstalls = (status: UpdateStatus) => status === "update-available" || status === "ready-to-install";
