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
    [{ ok: false, message: "KEY_HAS_SPACES" }, "The key has spaces inside. Paste it again without them."],
    // What the service met beyond the key never reads as a wrong key.
    [{ ok: false, message: "QUOTA_EXCEEDED" }, "The key works, but its quota is used up; try again after it resets"],
    [{ ok: false, message: "RATE_LIMITED" }, "The key works, but the rate limit is reached; try again shortly"],
    [{ ok: false, message: "SERVICE_UNAVAILABLE" }, "The service is temporarily unavailable; the key could not be tested"],
    [{ ok: false, message: "REGION_UNSUPPORTED" }, "The service is not available in your current network region"],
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

describe("API keys tab, typed keys and unreadable ones", () => {
  const none = { configured: false, last_checked: null, key_prefix: null, key_suffix: null, problem: null };

  it("says when a stored key cannot be read, until a new one is saved", async () => {
    let problem: string | null = "stored key cannot be read; enter it again";
    const shell = installFakeShell((cmd, args) => {
      if (cmd === "get_api_key_status") {
        if (args.provider !== "openai") return ok(none);
        return ok(problem ? { ...none, problem } : { ...none, configured: true, key_prefix: "sk-proj-", key_suffix: "12345678" });
      }
      if (cmd === "save_api_key") {
        problem = null;
        return ok(null);
      }
      return null;
    });
    render(<ApiKeysSettingsTab />);
    const line = () => document.getElementById("api-key-test-result-openai")!.textContent;
    await vi.waitFor(() => expect(line()).toBe("stored key cannot be read; enter it again"));
    expect(document.getElementById("api-key-test-result-groq")!.textContent).toBe("");

    const input = screen.getByLabelText("OpenAI Whisper") as HTMLInputElement;
    expect(input.readOnly).toBe(false);
    fireEvent.change(input, { target: { value: "  sk-proj-abcdefgh12345678\n" } });
    const save = [...input.closest("[data-provider-row]")!.querySelectorAll("button")].find((x) => x.textContent === "Save")!;
    fireEvent.click(save);
    await vi.waitFor(() => expect(toastQueue.list().map((x) => x.title)).toEqual(["API key saved"]));
    expect(shell.callsOf("save_api_key")).toEqual([{ cmd: "save_api_key", args: { provider: "openai", key: "sk-proj-abcdefgh12345678" } }]);
    expect(line()).toBe("");
  });

  it("saving a key its own Test just refused says so; a key that passed saves plainly", async () => {
    installFakeShell((cmd, args) => {
      if (cmd === "get_api_key_status") return ok(none);
      if (cmd === "test_groq_api_key") {
        const good = args.key === "gsk_good";
        return { success: good, data: { message: good ? "OK" : "401" }, error: null };
      }
      if (cmd === "save_api_key") return ok(null);
      return null;
    });
    render(<ApiKeysSettingsTab />);
    const input = (await screen.findByLabelText("Groq Whisper")) as HTMLInputElement;
    const row = input.closest("[data-provider-row]")!;
    const button = (label: string) => [...row.querySelectorAll("button")].find((b) => b.textContent === label)!;
    const testThenSave = async (key: string) => {
      toastQueue.remove(...toastQueue.list().map((x) => x.id));
      fireEvent.change(input, { target: { value: key } });
      fireEvent.click(button("Test"));
      await vi.waitFor(() => expect(document.getElementById("api-key-test-result-groq")!.textContent).not.toBe(""));
      fireEvent.click(button("Save"));
      await vi.waitFor(() => expect(toastQueue.list()).toHaveLength(1));
      return toastQueue.list()[0].title;
    };
    expect(await testThenSave("gsk_bad")).toBe("API key saved, but its test just failed");
    expect(await testThenSave("gsk_good")).toBe("API key saved");
  });

  it("a key with spaces inside is neither saved nor tested, and says why", async () => {
    const shell = installFakeShell((cmd) => (cmd === "get_api_key_status" ? ok(none) : null));
    render(<ApiKeysSettingsTab />);
    const input = (await screen.findByLabelText("Groq Whisper")) as HTMLInputElement;
    fireEvent.change(input, { target: { value: " gsk_12 34 " } });
    const row = input.closest("[data-provider-row]")!;
    const button = (label: string) => [...row.querySelectorAll("button")].find((b) => b.textContent === label)!;
    fireEvent.click(button("Save"));
    expect(toastQueue.list().map((x) => [x.title, x.description])).toEqual([["Save failed", "The key has spaces inside. Paste it again without them."]]);
    fireEvent.click(button("Test"));
    expect(document.getElementById("api-key-test-result-groq")!.textContent).toBe("The key has spaces inside. Paste it again without them.");
    expect(shell.callsOf("save_api_key")).toEqual([]);
    expect(shell.callsOf("test_groq_api_key")).toEqual([]);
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
