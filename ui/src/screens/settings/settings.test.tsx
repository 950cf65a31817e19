// @vitest-environment happy-dom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { initI18n } from "../../i18n";
import { installFakeShell, ok, removeFakeShell } from "../../test/fakeShell";
import { toastQueue } from "../../bridge/toast";
import { splitVersionBuild, updateView } from "./about";
import { maskedKeyDisplay, testResultText } from "./apiKeys";
import { ApiKeysSettingsTab } from "./ApiKeysSettingsTab";
import { SettingsScreen } from "./SettingsScreen";
import { useNavigationStore } from "../../stores/navigation";
import type { UpdateStatus } from "../../stores/updater";

let t: (key: string, options?: Record<string, unknown>) => string;
let exists: (key: string) => boolean;

beforeAll(() => {
  localStorage.setItem("i18nextLng", "en-US");
  const i18n = initI18n();
  t = i18n.getFixedT("en-US", "settings") as typeof t;
  exists = (key) => i18n.exists(key, { ns: "settings" });
});

afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.useRealTimers();
  vi.restoreAllMocks();
  toastQueue.remove(...toastQueue.list().map((x) => x.id));
});

describe("version line", () => {
  it.each([
    ["0.8.10 (build 2026-06-01)", "0.8.10", "(build 2026-06-01)"],
    ["  0.8.10(abc)  ", "0.8.10", "(abc)"],
    ["0.8.10", "0.8.10", ""],
    ["", "", ""],
    ["0.8.10 (a (b))", "0.8.10 (a (b))", ""],
    ["0.8.10 (rc) beta", "0.8.10 (rc) beta", ""],
  ])("%j → version %j, build %j", (text, version, build) => {
    expect(splitVersionBuild(text)).toEqual({ version, build });
  });
});

describe("masked key", () => {
  const prefix = "gsk_1234";
  const suffix = "wxyz9876";
  it.each([
    [{ configured: false, key_prefix: null, key_suffix: null }, ""],
    [{ configured: false, key_prefix: prefix, key_suffix: suffix }, ""],
    [{ configured: true, key_prefix: null, key_suffix: null }, "*".repeat(20)],
    [{ configured: true, key_prefix: prefix, key_suffix: null }, "*".repeat(20)],
    [{ configured: true, key_prefix: prefix, key_suffix: suffix }, `${prefix}${"*".repeat(20)}${suffix}`],
  ])("%j shows %j", (status, shown) => {
    expect(maskedKeyDisplay(status)).toBe(shown);
  });
});

describe("test result line", () => {
  it.each([
    [{ ok: true, message: null }, "Connection successful"],
    [{ ok: false, message: "HTTP_401" }, "Invalid API key"],
    [{ ok: false, message: "HTTP_403" }, "Access denied"],
    [{ ok: false, message: "HTTP_429" }, "Too many requests"],
    [{ ok: false, message: "HTTP_500" }, "Server error"],
    [{ ok: false, message: "HTTP_402" }, "Connection failed (402)"],
    [{ ok: false, message: null }, "Connection failed"],
    [{ ok: false }, "Connection failed"],
    [{ ok: false, message: "Test failed" }, "Connection failed"],
  ])("%j reads %j", (result, text) => {
    expect(testResultText(result, t, exists)).toBe(text);
  });
});

describe("update button and status line", () => {
  const info = { version: "0.9.0" };
  // Each row: the store's state, the button's label, whether it is disabled, and the status line.
  it.each<[UpdateStatus, object, string, boolean, string]>([
    ["idle", {}, "Check for Updates", false, ""],
    ["checking", {}, "Checking...", true, ""],
    ["update-available", { updateInfo: info }, "Install Update", false, "Version v0.9.0 is available"],
    ["update-available", { updateInfo: null }, "Install Update", false, ""],
    ["downloading", { progress: { downloaded: 500, total: 2000 } }, "Downloading Update", true, "Downloading Update 25%"],
    ["downloading", { progress: { downloaded: 500 } }, "Downloading Update", true, "Downloading Update"],
    ["downloading", { progress: { downloaded: 0, total: 0 } }, "Downloading Update", true, "Downloading Update"],
    ["ready-to-install", {}, "Install Update", false, "Update ready"],
    ["installing", {}, "Installing Update", true, "Installing Update"],
    ["up-to-date", {}, "Check for Updates", false, "You're up to date"],
    ["error", { error: "Update download failed. Please try again later." }, "Check for Updates", false, "Update download failed. Please try again later."],
    ["error", { error: null }, "Check for Updates", false, "Update check failed"],
  ])("%s %j", (status, extra, label, disabled, line) => {
    const view = updateView({ status, progress: { downloaded: 0 }, updateInfo: null, error: null, ...extra }, t);
    expect([t(view.labelKey), view.disabled, view.line, view.isError]).toEqual([label, disabled, line, status === "error"]);
  });
});

describe("API keys tab", () => {
  it("a test reply that arrives after a delete is dropped", async () => {
    let releaseTest!: (v: unknown) => void;
    let configured = true;
    const status = () => ok({ configured, last_checked: null, key_prefix: configured ? "gsk_1234" : null, key_suffix: configured ? "wxyz9876" : null });
    const shell = installFakeShell((cmd, args) => {
      if (cmd === "get_api_key_status") return args.provider === "groq" ? status() : ok({ configured: false, last_checked: null, key_prefix: null, key_suffix: null });
      if (cmd === "test_groq_api_key") return new Promise((r) => (releaseTest = r));
      if (cmd === "delete_api_key") {
        configured = false;
        return ok(null);
      }
      return null;
    });
    render(<ApiKeysSettingsTab />);
    const input = (await screen.findByDisplayValue(`gsk_1234${"*".repeat(20)}wxyz9876`)) as HTMLInputElement;
    expect(input.readOnly).toBe(true);
    const row = input.closest("[data-provider-row]")!;
    const buttons = () => [...row.querySelectorAll("button")];
    fireEvent.click(buttons().find((b) => b.textContent === "Test")!);
    expect(shell.callsOf("test_groq_api_key")).toEqual([{ cmd: "test_groq_api_key", args: { key: null } }]);

    fireEvent.click(buttons().find((b) => b.textContent === "Delete")!);
    fireEvent.click(await screen.findByRole("button", { name: "Delete API key" }));
    await vi.waitFor(() => expect(toastQueue.list().map((x) => x.title)).toEqual(["API key deleted"]));
    expect((screen.getByLabelText("Groq Whisper") as HTMLInputElement).value).toBe("");

    await act(async () => releaseTest(ok({ ok: true, message: null })));
    expect(document.getElementById("api-key-test-result-groq")!.textContent).toBe("");
    // The row is idle again: Test is disabled on an empty, unconfigured row.
    expect(buttons().find((b) => b.textContent === "Test")!.disabled).toBe(true);
  });
});

describe("settings screen", () => {
  it("opens the tab the navigation store names and writes a clicked tab back", async () => {
    render(<SettingsScreen />);
    const pane = () => document.querySelector("[data-settings-pane]")?.getAttribute("data-settings-pane");
    expect(pane()).toBe("general");
    act(() => useNavigationStore.getState().navigateToSettings("api-keys"));
    expect(pane()).toBe("api-keys");
    act(() => useNavigationStore.getState().navigateToSettings("no-such-tab"));
    expect(pane()).toBe("general");
    fireEvent.click(screen.getByRole("button", { name: "About" }));
    expect(pane()).toBe("about");
    expect(useNavigationStore.getState().moduleFunctions.settings).toBe("about");
  });
});
