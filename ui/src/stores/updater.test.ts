// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, ok, Refusal, removeFakeShell, type FakeShell } from "../test/fakeShell";

const HOUR = 3_600_000;
const NOW = Date.UTC(2026, 5, 1, 12, 0, 0);

// A reply the test releases itself, to hold a command in flight.
function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

type Replies = Record<string, unknown | ((args: Record<string, unknown>) => unknown)>;

// A fresh store (its module state included) over a scripted shell, with the page's texts.
async function freshUpdater(replies: Replies) {
  vi.resetModules();
  const { createI18n } = await import("../i18n");
  createI18n();
  const defaults: Replies = {
    "plugin:app|version": "0.8.10",
    get_updater_network_config: ok({ source: "none", proxySet: false }),
    probe_updater_connectivity: ok({ ok: true }),
    clear_downloaded_update: null,
    check_latest_update: null,
    install_downloaded_update: null,
    "plugin:process|restart": null,
  };
  const table = { ...defaults, ...replies };
  const shell: FakeShell = installFakeShell((cmd, args) => {
    const answer = table[cmd];
    return typeof answer === "function" ? (answer as (a: Record<string, unknown>) => unknown)(args) : answer;
  });
  const mod = await import("./updater");
  const statuses: string[] = [mod.useUpdaterStore.getState().status];
  mod.useUpdaterStore.subscribe((s) => {
    if (statuses[statuses.length - 1] !== s.status) statuses.push(s.status);
  });
  return { store: mod.useUpdaterStore, shell, statuses, mod };
}

// Sends channel messages to the page as the shell does while a download runs.
function channel(id: unknown, message: unknown) {
  window.__TARNWICK_IPC__!.receiver?.([{ kind: "channel", id: id as number, message }]);
}

const settle = () => vi.advanceTimersByTimeAsync(0);

// A download that streams 500 of 2000 bytes, then 1500, and answers with the update.
const downloading = (version: string) => async (args: Record<string, unknown>) => {
  channel(args.onEvent, { event: "Started", data: { contentLength: 2000 } });
  channel(args.onEvent, { event: "Progress", data: { chunkLength: 500 } });
  channel(args.onEvent, { event: "Progress", data: { chunkLength: 1500 } });
  channel(args.onEvent, { event: "Finished" });
  return { version, body: null, date: null };
};

beforeEach(() => {
  localStorage.clear();
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  vi.setSystemTime(NOW);
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  removeFakeShell();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("start-up and the daily check", () => {
  it("a first start checks once, downloads quietly and ends ready to install", async () => {
    const { store, shell, statuses } = await freshUpdater({
      check_latest_update: { version: "0.9.0", body: null, date: null },
      download_latest_update: downloading("0.9.0"),
    });
    await store.getState().bootstrap();
    await store.getState().bootstrap();
    expect(shell.callsOf("check_latest_update")).toEqual([{ cmd: "check_latest_update", args: { options: { timeoutMs: 15000 } } }]);
    expect(shell.callsOf("download_latest_update")).toHaveLength(1);
    expect(shell.callsOf("download_latest_update")[0].args.options).toEqual({ timeoutMs: 15000 });
    expect(statuses).toEqual(["idle", "update-available", "downloading", "ready-to-install"]);
    expect(store.getState()).toMatchObject({ currentVersion: "0.8.10", error: null, progress: { downloaded: 2000, total: 2000 } });
    expect(localStorage.getItem("tarnwick_last_update_check")).toBe(String(NOW));
  });

  it("23 hours after the last check nothing is checked; the timer checks 24 hours after the start", async () => {
    localStorage.setItem("tarnwick_last_update_check", String(NOW - 23 * HOUR));
    const { store, shell, statuses } = await freshUpdater({});
    await store.getState().bootstrap();
    expect(shell.callsOf("check_latest_update")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(24 * HOUR - 1);
    expect(shell.callsOf("check_latest_update")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(shell.callsOf("check_latest_update")).toHaveLength(1);
    expect(statuses).toEqual(["idle"]);
  });

  it("the timer skips its turn while a check runs", async () => {
    localStorage.setItem("tarnwick_last_update_check", String(NOW));
    const held = deferred();
    const { store, shell } = await freshUpdater({ check_latest_update: () => held.promise });
    await store.getState().bootstrap();
    void store.getState().checkForUpdate(false);
    await vi.advanceTimersByTimeAsync(24 * HOUR);
    expect(shell.callsOf("check_latest_update")).toHaveLength(1);
    held.resolve(null);
    await settle();
  });

  it("a failed start-up check leaves the last-check time alone and shows nothing", async () => {
    localStorage.setItem("tarnwick_last_update_check", String(NOW - 25 * HOUR));
    const { store, statuses } = await freshUpdater({ check_latest_update: new Refusal("UPDATE_CHECK_FAILED") });
    await store.getState().bootstrap();
    expect(statuses).toEqual(["idle"]);
    expect(store.getState().error).toBeNull();
    expect(localStorage.getItem("tarnwick_last_update_check")).toBe(String(NOW - 25 * HOUR));
  });

  it("outside the shell nothing is asked", async () => {
    const { store, shell } = await freshUpdater({});
    removeFakeShell();
    await store.getState().bootstrap();
    expect(shell.calls).toEqual([]);
    expect(store.getState().initialized).toBe(true);
  });
});

describe("checks", () => {
  it("a visible press joins a quiet check and shows its outcome, then returns to idle after 3000 ms", async () => {
    const held = deferred();
    const { store, shell, statuses } = await freshUpdater({ check_latest_update: () => held.promise });
    const quiet = store.getState().checkForUpdate(true);
    await settle();
    expect(store.getState().status).toBe("idle");
    const visible = store.getState().checkForUpdate(false);
    expect(store.getState().status).toBe("checking");
    held.resolve(null);
    expect(await visible).toBe(false);
    expect(await quiet).toBe(false);
    expect(shell.callsOf("check_latest_update")).toHaveLength(1);
    expect(store.getState().status).toBe("up-to-date");
    await vi.advanceTimersByTimeAsync(2999);
    expect(store.getState().status).toBe("up-to-date");
    await vi.advanceTimersByTimeAsync(1);
    expect(statuses).toEqual(["idle", "checking", "up-to-date", "idle"]);
  });

  it("a newer version discards the old package, shows it without downloading, and the button installs it", async () => {
    let latest = "0.9.0";
    const { store, shell, statuses } = await freshUpdater({
      check_latest_update: () => ({ version: latest, body: null, date: null }),
      download_latest_update: (args: Record<string, unknown>) => downloading(latest)(args),
    });
    await store.getState().checkForUpdate(true);
    expect(store.getState().status).toBe("ready-to-install");
    const clearsBefore = shell.callsOf("clear_downloaded_update").length;

    latest = "0.9.1";
    statuses.length = 0;
    expect(await store.getState().checkForUpdate(false)).toBe(true);
    expect(shell.callsOf("clear_downloaded_update").length).toBe(clearsBefore + 1);
    expect(shell.callsOf("download_latest_update")).toHaveLength(1);
    expect(statuses).toEqual(["checking", "update-available"]);

    expect(await store.getState().installAndRestart()).toBe(true);
    expect(shell.callsOf("download_latest_update")).toHaveLength(2);
    expect(shell.callsOf("install_downloaded_update")).toEqual([{ cmd: "install_downloaded_update", args: { expectedVersion: "0.9.1" } }]);
    expect(shell.callsOf("plugin:process|restart")).toHaveLength(1);
    expect(statuses).toEqual(["checking", "update-available", "downloading", "ready-to-install", "installing"]);
  });

  // Each row: what the visible check rejects with, the status line it leaves, and whether the probe runs.
  it.each([
    ["UPDATE_PROXY_INVALID", "The update proxy configuration is invalid. Check your system proxy settings.", 1],
    ["UPDATE_PLATFORM_PACKAGE_NOT_READY", "A new version exists, but your platform package is still being prepared. Please try again later.", 0],
    ["None of the fallback platforms [linux-x86_64] were found", "A new version exists, but your platform package is still being prepared. Please try again later.", 0],
    ["the platform linux-x86_64 was not found in the response `platforms` object", "A new version exists, but your platform package is still being prepared. Please try again later.", 0],
    ["UPDATE_CHECK_FAILED", "Update check failed", 1],
  ])("a visible check rejected with %j shows its text", async (refusal, text, probes) => {
    const { store, shell } = await freshUpdater({ check_latest_update: new Refusal(refusal) });
    expect(await store.getState().checkForUpdate(false)).toBe(false);
    expect(store.getState()).toMatchObject({ status: "error", error: text });
    expect(shell.callsOf("probe_updater_connectivity")).toHaveLength(probes);
    expect(localStorage.getItem("tarnwick_last_update_check")).toBeNull();
  });

  it("a quiet failure keeps the state the pending package describes", async () => {
    let refuse = false;
    const { store } = await freshUpdater({
      check_latest_update: () => (refuse ? new Refusal("UPDATE_CHECK_FAILED") : { version: "0.9.0" }),
      download_latest_update: downloading("0.9.0"),
    });
    await store.getState().checkForUpdate(true);
    refuse = true;
    await store.getState().checkForUpdate(true);
    expect(store.getState()).toMatchObject({ status: "ready-to-install", error: null });
  });

  it("the probe's answers go to the console only", async () => {
    const { store } = await freshUpdater({
      check_latest_update: new Refusal("UPDATE_CHECK_FAILED"),
      probe_updater_connectivity: ok({ ok: false, status: 503 }),
    });
    await store.getState().checkForUpdate(true);
    expect(console.error).toHaveBeenCalledWith("[App:Update] Connectivity probe result:", { ok: false, status: 503 });
    expect(console.error).toHaveBeenCalledWith(
      "[App:Update] Failed to check for updates:",
      { silent: true, checkContext: { timeoutMs: 15000, proxySource: "none", proxySet: false }, errorCode: "UPDATE_CHECK_FAILED" },
    );
  });
});

describe("download and install", () => {
  it("progress is added up from the channel; an unknown total has no percent", async () => {
    const held = deferred();
    let channelId: unknown;
    const { store, mod } = await freshUpdater({
      check_latest_update: { version: "0.9.0" },
      download_latest_update: (args: Record<string, unknown>) => {
        channelId = args.onEvent;
        return held.promise;
      },
    });
    await store.getState().checkForUpdate(false);
    void store.getState().downloadUpdate(false, false);
    await settle();
    channel(channelId, { event: "Started", data: { contentLength: null } });
    channel(channelId, { event: "Progress", data: { chunkLength: 500 } });
    expect(store.getState()).toMatchObject({ status: "downloading", progress: { downloaded: 500, total: undefined } });
    expect(mod.downloadPercent(store.getState().progress)).toBe(0);
    channel(channelId, { event: "Started", data: { contentLength: 2000 } });
    channel(channelId, { event: "Progress", data: { chunkLength: 500 } });
    expect(mod.downloadPercent(store.getState().progress)).toBe(25);
    held.resolve({ version: "0.9.0" });
    await settle();
    expect(store.getState().status).toBe("ready-to-install");
  });

  // Each row: what the download rejects with, and the status line a visible download leaves.
  it.each([
    ["UPDATE_DOWNLOAD_FAILED", "Update download failed. Please try again later."],
    ["UPDATE_SIGNATURE_INVALID", "The downloaded update is not signed with the release key, so it was not kept."],
    ["UPDATE_VERSION_INVALID", "The downloaded update is not signed as the newer version it was offered as, so it was not kept."],
    ["UPDATE_PACKAGE_TOO_LARGE", "The update download was larger than any update can be and was stopped."],
    ["UPDATE_DOWNLOAD_INCOMPLETE", "The update download ended before the whole package arrived. Please try again later."],
    ["UPDATE_SOMETHING_NEW", "Update download failed. Please try again later."],
  ])("a visible download refused with %s shows its text", async (refusal, text) => {
    const { store } = await freshUpdater({
      check_latest_update: { version: "0.9.0" },
      download_latest_update: new Refusal(refusal),
    });
    await store.getState().checkForUpdate(true);
    await store.getState().downloadUpdate(false, false);
    expect(store.getState()).toMatchObject({ status: "error", error: text });
  });

  it("a quiet download failure leaves the update available without an error; a visible one says so", async () => {
    const { store, shell } = await freshUpdater({
      check_latest_update: { version: "0.9.0" },
      download_latest_update: new Refusal("UPDATE_DOWNLOAD_FAILED"),
    });
    await store.getState().checkForUpdate(true);
    expect(store.getState()).toMatchObject({ status: "update-available", error: null });
    await store.getState().downloadUpdate(false, false);
    expect(store.getState()).toMatchObject({ status: "error", error: "Update download failed. Please try again later." });
    expect(shell.callsOf("clear_downloaded_update").length).toBeGreaterThanOrEqual(2);
  });

  // Each row: what install rejects with (or the restart refusal), and the status line it leaves.
  it.each([
    ["install", "UPDATE_VERSION_MISMATCH", "The downloaded update is no longer the latest version. Check for updates again."],
    ["install", "UPDATE_NOT_READY", "No pending update is available for installation"],
    ["install", "UPDATE_INSTALL_FAILED", "Update installation failed. Please try again later."],
    [
      "install",
      "UPDATE_CHECKSUM_KEY_MISMATCH",
      "This update was built with another checksum key than the installed app, so it was not installed. The installed app is unchanged.",
    ],
    ["restart", "restart refused", "Failed to restart the app. Restart it manually to continue."],
  ])("a refused %s (%s) shows its text", async (step, refusal, text) => {
    const { store, shell } = await freshUpdater({
      check_latest_update: { version: "0.9.0" },
      download_latest_update: downloading("0.9.0"),
      install_downloaded_update: step === "install" ? new Refusal(refusal) : null,
      "plugin:process|restart": step === "restart" ? new Refusal(refusal) : null,
    });
    await store.getState().checkForUpdate(true);
    expect(await store.getState().installAndRestart()).toBe(false);
    expect(store.getState()).toMatchObject({ status: "error", error: text });
    expect(shell.callsOf("plugin:process|restart")).toHaveLength(step === "restart" ? 1 : 0);
    if (step === "restart") {
      expect(console.error).toHaveBeenCalledWith("[App:Update] Failed to restart after update:", expect.objectContaining({ message: refusal }));
    }
  });

  it("install without a pending update says there is none", async () => {
    const { store, shell } = await freshUpdater({});
    expect(await store.getState().installAndRestart()).toBe(false);
    expect(store.getState()).toMatchObject({ status: "error", error: "No pending update is available for installation" });
    expect(shell.callsOf("install_downloaded_update")).toHaveLength(0);
  });
});
