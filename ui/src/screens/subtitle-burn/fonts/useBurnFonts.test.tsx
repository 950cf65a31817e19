// @vitest-environment happy-dom
import { useState } from "react";
import { renderHook, waitFor, act } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetBurnFontsCache } from "../../../bridge/fonts";
import { fail, installFakeShell, ok, removeFakeShell } from "../../../test/fakeShell";
import { styleOverDefaults, type SubtitleStyle } from "../../../stores/burnSettings/records";
import { useBurnSettingsStore } from "../../../stores/burnSettings/store";
import { useBurnFonts } from "./useBurnFonts";

const FONT = {
  id: "d",
  family: "DejaVu Sans",
  display_name: "DejaVu Sans",
  source: "system",
  path: "/d.ttf",
  font_index: 0,
  search_names: [],
};

function useHost(enabled: boolean) {
  const [style, setStyle] = useState<Partial<SubtitleStyle>>(styleOverDefaults({}));
  return { style, ...useBurnFonts({ enabled, style, applyStyle: setStyle, platform: "linux", tags: ["en"] }) };
}

beforeEach(() => {
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  useBurnSettingsStore.setState({ fontPreference: undefined, style: styleOverDefaults({ shadow: 3 }) });
});
afterEach(() => {
  removeFakeShell();
  resetBurnFontsCache();
  vi.restoreAllMocks();
});

describe("useBurnFonts", () => {
  it("loads only once enabled, applies the default font and stores the style without it", async () => {
    const shell = installFakeShell((cmd) => (cmd === "list_subtitle_burn_fonts" ? ok([FONT]) : null));
    const { result, rerender } = renderHook(({ enabled }) => useHost(enabled), { initialProps: { enabled: false } });
    await act(async () => {});
    expect(shell.calls).toHaveLength(0);
    rerender({ enabled: true });
    await waitFor(() => expect(result.current.loaded).toBe(true));
    expect(result.current.style).toMatchObject({ font_id: "d", font_path: "/d.ttf" });
    expect(result.current.resolvedFont?.id).toBe("d");
    expect(result.current.fontStatusKey).toBeUndefined();
    expect(result.current.status).toBe("initialized");
    expect(useBurnSettingsStore.getState().style).not.toHaveProperty("font_id");
    expect(useBurnSettingsStore.getState().style.shadow).toBe(0);
    expect(useBurnSettingsStore.getState().fontPreference?.font_id).toBe("d");
  });

  it("treats a failed list as empty and reports the missing fonts", async () => {
    installFakeShell((cmd) => (cmd === "list_subtitle_burn_fonts" ? fail("X", "broken") : null));
    const { result } = renderHook(() => useHost(true));
    await waitFor(() => expect(result.current.loaded).toBe(true));
    expect(result.current.fonts).toEqual([]);
    expect(result.current.fontStatusKey).toBe("subtitleBurn.errors.noSystemFonts");
    expect(console.warn).toHaveBeenCalledWith("[Sub:Burn] Failed to list system subtitle fonts", expect.objectContaining({ code: "X" }));
  });
});
