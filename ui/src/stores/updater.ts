// The update state of the whole interface: the daily quiet check with its background download,
// the visible check of the About tab, and install with restart. The package itself, its
// signature and its installation are the back end's; this store only drives the commands.

import { create } from "zustand";
import { getI18n } from "react-i18next";
import {
  checkLatestUpdate,
  clearDownloadedUpdate,
  downloadLatestUpdate,
  getUpdaterNetworkConfig,
  installDownloadedUpdate,
  probeUpdaterConnectivity,
} from "../bridge/commands";
import { Channel, getVersion, isDesktopShell, relaunch } from "../lib/shell";

export type UpdateStatus =
  | "idle"
  | "checking"
  | "update-available"
  | "downloading"
  | "ready-to-install"
  | "installing"
  | "up-to-date"
  | "error";

export interface UpdateInfo {
  version: string;
  body?: string | null;
  date?: string | null;
}

export interface UpdateProgress {
  downloaded: number;
  total?: number;
}

export interface UpdaterState {
  status: UpdateStatus;
  updateInfo: UpdateInfo | null;
  progress: UpdateProgress;
  error: string | null;
  currentVersion: string;
  initialized: boolean;
}

export interface UpdaterStore extends UpdaterState {
  bootstrap(): Promise<void>;
  checkForUpdate(quiet?: boolean): Promise<boolean>;
  downloadUpdate(quiet?: boolean, force?: boolean): Promise<boolean>;
  installAndRestart(): Promise<boolean>;
}

export type DownloadEvent =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export const CHECK_INTERVAL_MS = 86_400_000;
export const LAST_CHECK_KEY = "tarnwick_last_update_check";
// The back end's limit for each wait of an update request: a check's whole answer, and for a
// package download its connect and each stretch without bytes. The download as a whole takes
// as long as the link needs (the back end bounds it generously), so a slow link still updates.
export const REQUEST_TIMEOUT_MS = 15_000;
export const UP_TO_DATE_MS = 3_000;
const AUTO_DOWNLOAD = true;
const TAG = "[App:Update]";

interface CheckContext {
  timeoutMs: number;
  proxySource: string;
  proxySet: boolean;
}

// Module-level state beside the observable store.
let pendingUpdate: UpdateInfo | null = null;
let downloadedVersion: string | null = null;
let checkInFlight: Promise<boolean> | null = null;
let checkQuiet = false;
let visibleJoined = false;
let downloadInFlight: Promise<boolean> | null = null;
let intervalTimer: ReturnType<typeof setInterval> | null = null;
let upToDateTimer: ReturnType<typeof setTimeout> | null = null;

const t = (key: string) => getI18n()?.t(key) ?? key;

export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

export function errorCode(e: unknown): string {
  const text = errorText(e);
  return text.startsWith("UPDATE_") ? text : "UPDATE_UNEXPECTED_ERROR";
}

export function describeError(e: unknown): { name?: string; message: string; cause?: string; stack?: string } {
  if (!(e instanceof Error)) return { message: errorText(e) };
  const raw = (e as { cause?: unknown }).cause;
  const cause = raw === undefined ? undefined : raw instanceof Error ? `${raw.name}: ${raw.message}` : String(raw);
  return { name: e.name, message: e.message, cause, stack: e.stack };
}

export function isPlatformNotReady(text: string): boolean {
  if (text.includes("UPDATE_PLATFORM_PACKAGE_NOT_READY")) return true;
  const lower = text.toLowerCase();
  return lower.includes("none of the fallback platforms") || (lower.includes("platform") && lower.includes("response `platforms` object"));
}

export function checkFailureKey(text: string): string {
  if (isPlatformNotReady(text)) return "settings:update.platformPackageNotReady";
  if (text.includes("UPDATE_PROXY_INVALID")) return "settings:update.proxyInvalid";
  return "settings:update.checkFailed";
}

// The refusals a package can meet on its way in, download or install alike.
const PACKAGE_REFUSAL_KEYS: ReadonlyArray<readonly [string, string]> = [
  ["UPDATE_SIGNATURE_INVALID", "settings:update.signatureInvalid"],
  ["UPDATE_VERSION_INVALID", "settings:update.versionInvalid"],
  ["UPDATE_PACKAGE_TOO_LARGE", "settings:update.packageTooLarge"],
  ["UPDATE_DOWNLOAD_INCOMPLETE", "settings:update.downloadIncomplete"],
  ["UPDATE_CHECKSUM_KEY_MISMATCH", "settings:update.checksumKeyMismatch"],
];

function packageRefusalKey(text: string): string | null {
  const code = errorCode(text);
  return PACKAGE_REFUSAL_KEYS.find(([known]) => known === code)?.[1] ?? null;
}

export function downloadFailureKey(text: string): string {
  return packageRefusalKey(text) ?? "settings:update.downloadFailed";
}

export function installFailureKey(text: string): string {
  if (text.includes("UPDATE_NOT_READY")) return "settings:update.noPendingUpdate";
  if (text.includes("UPDATE_VERSION_MISMATCH")) return "settings:update.updateChanged";
  return packageRefusalKey(text) ?? "settings:update.installFailed";
}

/** Percent of the download, rounded; 0 while the total is unknown. */
export function downloadPercent(progress: UpdateProgress): number {
  if (!progress.total) return 0;
  return Math.round((progress.downloaded / progress.total) * 100);
}

function writeLastCheck(now: number): void {
  try {
    localStorage.setItem(LAST_CHECK_KEY, String(now));
  } catch {
    // without storage the next start checks again
  }
}

function cancelUpToDateTimer(): void {
  if (upToDateTimer !== null) clearTimeout(upToDateTimer);
  upToDateTimer = null;
}

async function prepareCheckContext(): Promise<CheckContext> {
  const context: CheckContext = { timeoutMs: REQUEST_TIMEOUT_MS, proxySource: "none", proxySet: false };
  try {
    const reply = await getUpdaterNetworkConfig();
    if (reply?.success && reply.data) {
      context.proxySource = reply.data.source;
      context.proxySet = reply.data.proxySet;
    }
  } catch (e) {
    console.warn(`${TAG} Failed to load updater network config, using defaults:`, describeError(e));
  }
  console.info(`${TAG} Prepared check context:`, { ...context });
  return context;
}

async function probeConnectivity(): Promise<void> {
  try {
    const reply = await probeUpdaterConnectivity();
    if (!reply?.success) {
      console.error(`${TAG} Connectivity probe returned API error:`, reply?.error ?? null);
    } else if (reply.data?.ok === true) {
      console.info(`${TAG} Connectivity probe result:`, reply.data);
    } else {
      console.error(`${TAG} Connectivity probe result:`, reply.data);
    }
  } catch (e) {
    console.error(`${TAG} Connectivity probe invoke failed:`, describeError(e));
  }
}

async function discardDownloadedPackage(): Promise<void> {
  downloadedVersion = null;
  try {
    await clearDownloadedUpdate();
  } catch (e) {
    console.warn(`${TAG} Failed to clear downloaded update package:`, describeError(e));
  }
}

export const useUpdaterStore = create<UpdaterStore>()((set, get) => {
  const showUpToDate = () => {
    set({ updateInfo: null, status: "up-to-date" });
    upToDateTimer = setTimeout(() => {
      upToDateTimer = null;
      if (get().status === "up-to-date") set({ status: "idle" });
    }, UP_TO_DATE_MS);
  };

  // What a quiet failure leaves: the state the pending update and the package describe.
  const restingStatus = (): UpdateStatus => {
    if (!pendingUpdate) return "idle";
    return downloadedVersion === pendingUpdate.version ? "ready-to-install" : "update-available";
  };

  const runCheck = async (quiet: boolean): Promise<boolean> => {
    let context: CheckContext | null = null;
    try {
      cancelUpToDateTimer();
      if (!quiet) set({ status: "checking" });
      set({ error: null });
      context = await prepareCheckContext();
      const update = await checkLatestUpdate<UpdateInfo>({ timeoutMs: REQUEST_TIMEOUT_MS });
      writeLastCheck(Date.now());
      const visible = !checkQuiet || visibleJoined;
      if (!update) {
        pendingUpdate = null;
        await discardDownloadedPackage();
        if (visible) showUpToDate();
        else set({ updateInfo: null, status: "idle" });
        return false;
      }
      if (update.version !== pendingUpdate?.version) await discardDownloadedPackage();
      pendingUpdate = update;
      set({ updateInfo: update, status: downloadedVersion === update.version ? "ready-to-install" : "update-available" });
      if (quiet && AUTO_DOWNLOAD) await get().downloadUpdate(true, false);
      return true;
    } catch (e) {
      const text = errorText(e);
      if (isPlatformNotReady(text)) {
        console.warn(`${TAG} Target package is not ready yet:`, errorCode(e));
      } else {
        console.error(`${TAG} Failed to check for updates:`, { silent: quiet, checkContext: context, errorCode: errorCode(e) });
        await probeConnectivity();
      }
      if (!checkQuiet || visibleJoined) set({ error: t(checkFailureKey(text)), status: "error" });
      else set({ status: restingStatus() });
      return false;
    }
  };

  const runDownload = async (quiet: boolean, force: boolean): Promise<boolean> => {
    cancelUpToDateTimer();
    const update = pendingUpdate;
    if (!update && !force) {
      if (!quiet) set({ error: t("settings:update.noPendingUpdate"), status: "error" });
      return false;
    }
    if (!force && get().status === "ready-to-install" && update && downloadedVersion === update.version) return true;
    set({
      status: force && update && update.version === downloadedVersion ? "checking" : "downloading",
      progress: { downloaded: 0 },
      error: null,
    });
    const channel = new Channel<DownloadEvent>((message) => {
      if (message.event === "Started") {
        set({ status: "downloading", progress: { downloaded: 0, total: message.data.contentLength ?? undefined } });
      } else if (message.event === "Progress") {
        const { progress } = get();
        set({ status: "downloading", progress: { ...progress, downloaded: progress.downloaded + message.data.chunkLength } });
      }
    });
    try {
      await prepareCheckContext();
      const result = await downloadLatestUpdate<UpdateInfo, DownloadEvent>({ timeoutMs: REQUEST_TIMEOUT_MS }, channel);
      if (!result) {
        pendingUpdate = null;
        downloadedVersion = null;
        if (quiet) set({ updateInfo: null, status: "idle" });
        else showUpToDate();
        return false;
      }
      pendingUpdate = result;
      downloadedVersion = result.version;
      set({ updateInfo: result, status: "ready-to-install" });
      return true;
    } catch (e) {
      await discardDownloadedPackage();
      if (quiet) set({ status: "update-available" });
      else set({ error: t(downloadFailureKey(errorText(e))), status: "error" });
      console.error(`${TAG} Failed to download update:`, errorCode(e));
      return false;
    } finally {
      channel.close();
    }
  };

  return {
    status: "idle",
    updateInfo: null,
    progress: { downloaded: 0 },
    error: null,
    currentVersion: "",
    initialized: false,

    async bootstrap() {
      if (get().initialized) return;
      set({ initialized: true });
      if (!isDesktopShell()) return;
      if (intervalTimer === null) {
        intervalTimer = setInterval(() => {
          const { status } = get();
          if (status === "checking" || status === "downloading" || status === "installing") return;
          void get().checkForUpdate(true);
        }, CHECK_INTERVAL_MS);
      }
      try {
        set({ currentVersion: await getVersion() });
      } catch (e) {
        console.warn(`${TAG} Failed to load current version:`, describeError(e));
      }
      let last = 0;
      try {
        const stored = Number.parseInt(localStorage.getItem(LAST_CHECK_KEY) ?? "", 10);
        if (Number.isFinite(stored)) last = stored;
      } catch {
        // without storage every start counts as the first
      }
      if (Date.now() - last > CHECK_INTERVAL_MS) await get().checkForUpdate(true);
    },

    checkForUpdate(quiet = false) {
      if (checkInFlight) {
        if (!quiet && checkQuiet && !visibleJoined) {
          visibleJoined = true;
          set({ status: "checking", error: null });
        }
        return checkInFlight;
      }
      checkQuiet = quiet;
      visibleJoined = false;
      const running = runCheck(quiet).finally(() => {
        checkInFlight = null;
        checkQuiet = false;
        visibleJoined = false;
      });
      checkInFlight = running;
      return running;
    },

    downloadUpdate(quiet = false, force = false) {
      if (downloadInFlight) return downloadInFlight;
      const running = runDownload(quiet, force).finally(() => {
        downloadInFlight = null;
      });
      downloadInFlight = running;
      return running;
    },

    async installAndRestart() {
      cancelUpToDateTimer();
      const update = pendingUpdate;
      if (!update) {
        set({ error: t("settings:update.noPendingUpdate"), status: "error" });
        return false;
      }
      if (!(get().status === "ready-to-install" && downloadedVersion === update.version)) {
        if (!(await get().downloadUpdate(false, true))) return false;
      }
      set({ status: "installing", error: null });
      try {
        await installDownloadedUpdate(pendingUpdate?.version ?? null);
      } catch (e) {
        set({ error: t(installFailureKey(errorText(e))), status: "error" });
        console.error(`${TAG} Failed to install update:`, errorCode(e));
        return false;
      }
      // The package is in place by now; asking for a reinstall would be wrong.
      try {
        await relaunch();
      } catch (e) {
        set({ error: t("settings:update.restartFailed"), status: "error" });
        console.error(`${TAG} Failed to restart after update:`, describeError(e));
        return false;
      }
      return true;
    },
  };
});

/** Called once by the shell when it mounts. */
export function bootstrapUpdater(): Promise<void> {
  return useUpdaterStore.getState().bootstrap();
}
