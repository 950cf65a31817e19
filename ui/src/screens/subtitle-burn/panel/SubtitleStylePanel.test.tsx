// @vitest-environment happy-dom
import { useState } from "react";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { initI18n } from "../../../i18n";
import type { SubtitleBurnFont } from "../../../bridge/commands";
import { SubtitleStylePanel, type PresetControls, type StylePanelTab } from "./SubtitleStylePanel";
import { usePresetControls } from "./presetControls";
import { useBurnSettingsStore, useStylePresetStore } from "../../../stores/burnSettings/store";
import { builtInPreset, DEFAULT_EXPORT_SETTINGS, styleOverDefaults, type SubtitleStyle } from "../../../stores/burnSettings/records";

const FONT: SubtitleBurnFont = {
  id: "dejavu",
  family: "DejaVu Sans",
  display_name: "DejaVu Sans",
  source: "system",
  path: "/usr/share/fonts/DejaVuSans.ttf",
  font_index: 0,
  search_names: [],
};

interface HostHandle {
  controls?: PresetControls;
  style?: SubtitleStyle;
}

/** A host as the screens build it: own current style, preset controls, stores written at once. */
function Host({ handle, assLike = false, folder = "" }: { handle: HostHandle; assLike?: boolean; folder?: string }) {
  const [tab, setTab] = useState<StylePanelTab>("style");
  const [style, setStyle] = useState<SubtitleStyle>(() => ({
    ...useBurnSettingsStore.getState().style,
    font_family: FONT.family,
    font_id: FONT.id,
    font_path: FONT.path,
    font_index: 0,
    font_source: "system",
  }));
  const [override, setOverride] = useState(false);
  const exportSettings = useBurnSettingsStore((s) => s.exportSettings);
  const { presetControls, nameDialog } = usePresetControls({ style, applyStyle: setStyle });
  handle.controls = presetControls;
  handle.style = style;
  return (
    <>
      <SubtitleStylePanel
        tab={tab}
        onTabChange={setTab}
        style={style}
        onStyleChange={(changes) => {
          const next = { ...style, ...changes };
          setStyle(next);
          useBurnSettingsStore.getState().setStyle(next);
        }}
        exportSettings={exportSettings}
        onExportChange={(changes) => useBurnSettingsStore.getState().updateExportSettings(changes)}
        fonts={[FONT]}
        fontsLoaded
        resolvedFont={FONT}
        onFontChange={() => {}}
        presetControls={presetControls}
        isAssLike={assLike}
        overrideAss={override}
        onOverrideAssChange={setOverride}
        showOutputFolder
        outputFolder={folder}
        outputFolderLabel={folder === "" ? "Original" : "out"}
      />
      {nameDialog}
    </>
  );
}

function renderHost(props: { assLike?: boolean; folder?: string } = {}) {
  const handle: HostHandle = {};
  render(<Host handle={handle} {...props} />);
  return handle;
}

const stored = () => useBurnSettingsStore.getState().style;
const field = (name: string) => screen.getByRole("spinbutton", { name }) as HTMLInputElement;
const type = (name: string, value: string) => fireEvent.change(field(name), { target: { value } });

beforeAll(() => {
  localStorage.setItem("i18nextLng", "en-US");
  initI18n();
});

beforeEach(() => {
  const preset = builtInPreset();
  useStylePresetStore.setState({ presets: [preset], selectedPresetId: preset.id });
  useBurnSettingsStore.setState({ style: styleOverDefaults({}), exportSettings: { ...DEFAULT_EXPORT_SETTINGS } });
});
afterEach(cleanup);

describe("style fields", () => {
  it("passes font size edits on unclamped and clamps when the field is left", () => {
    renderHost();
    type("Font size", "300");
    expect(stored().font_size).toBe(300);
    fireEvent.blur(field("Font size"));
    expect(stored().font_size).toBe(240);
    type("Font size", "5");
    expect(field("Font size").value).toBe("5");
    fireEvent.blur(field("Font size"));
    expect(field("Font size").value).toBe("12");
    expect(stored().font_size).toBe(12);
    type("Font size", "");
    fireEvent.blur(field("Font size"));
    expect(stored().font_size).toBe(52);
  });

  it.each([
    ["Outline", "2.6", "blur", "outline_width", 3],
    ["Outline", "20", "Enter", "outline_width", 12],
    ["Shadow", "-3", "blur", "shadow", 0],
    ["Character spacing", "", "blur", "line_spacing", 7],
    ["Character spacing", "-5", "Enter", "line_spacing", -5],
    ["Character spacing", "-50", "blur", "line_spacing", -20],
  ] as const)("%s %j: clamped and rounded when left by %s", (name, text, leave, key, expected) => {
    useBurnSettingsStore.setState({ style: styleOverDefaults({ line_spacing: 7 }) });
    renderHost();
    type(name, text);
    if (leave === "Enter") fireEvent.keyDown(field(name), { key: "Enter" });
    else fireEvent.blur(field(name));
    expect(stored()[key]).toBe(expected);
    expect(field(name).value).toBe(String(expected));
  });

  it("a minus sign and a partly typed number stay as typed until the field is left", () => {
    useBurnSettingsStore.setState({ style: styleOverDefaults({ line_spacing: 7 }) });
    renderHost();
    type("Character spacing", "-");
    expect(field("Character spacing").value).toBe("");
    expect(stored().line_spacing).toBe(7);
    type("Character spacing", "-4");
    expect(stored().line_spacing).toBe(-4);
  });

  it("moves the position to the bottom whenever the percentage changes", () => {
    useBurnSettingsStore.setState({ style: styleOverDefaults({ position: "top" }) });
    renderHost();
    type("Position", "10");
    expect(stored()).toMatchObject({ bottom_margin_percent: 10, position: "bottom" });
  });

  it("turns the box on from its colour and off from the no-box button, keeping the colour", () => {
    useBurnSettingsStore.setState({ style: styleOverDefaults({ box_color: "#123456" }) });
    renderHost();
    expect(screen.getByRole("button", { name: "No background box" }).getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(screen.getByLabelText("Background box"));
    expect(stored()).toMatchObject({ box_enabled: true, background: "box", box_color: "#123456" });
    expect(field("Outline").disabled).toBe(true);
    const picker = document.querySelector<HTMLInputElement>('input[type="color"][data-swatch="Background box"]')!;
    expect(picker.tabIndex).toBe(-1);
    fireEvent.change(picker, { target: { value: "#abcdef" } });
    expect(stored()).toMatchObject({ box_enabled: true, box_color: "#abcdef" });
    fireEvent.click(screen.getByRole("button", { name: "No background box" }));
    expect(stored()).toMatchObject({ box_enabled: false, background: "outline", box_color: "#abcdef" });
  });

  it("every colour swatch is a button Tab reaches, named for its colour", () => {
    renderHost();
    const swatches = screen.getAllByTestId("color-swatch");
    expect(swatches.length).toBeGreaterThanOrEqual(3);
    for (const swatch of swatches) {
      expect(swatch.tagName).toBe("BUTTON");
      expect(swatch.tabIndex).toBe(0);
      expect(swatch.getAttribute("aria-label")).not.toBe("");
    }
  });

  it("offers the override switch only for ASS-like subtitles", () => {
    renderHost();
    expect(screen.queryByRole("switch", { name: "Override ASS/SSA with Tarnwick style" })).toBeNull();
    cleanup();
    renderHost({ assLike: true });
    const toggle = screen.getByRole("switch", { name: "Override ASS/SSA with Tarnwick style" });
    fireEvent.click(toggle);
    expect(toggle.getAttribute("aria-checked")).toBe("true");
  });
});

describe("export fields", () => {
  it("the CRF takes what is typed and clamps when left, shown only for the custom quality", () => {
    useBurnSettingsStore.setState({ exportSettings: { ...DEFAULT_EXPORT_SETTINGS, qualityMode: "balanced" } });
    renderHost();
    fireEvent.click(screen.getByRole("tab", { name: "Export" }));
    expect(screen.queryByRole("spinbutton", { name: "CRF" })).toBeNull();
    act(() => useBurnSettingsStore.getState().updateExportSettings({ qualityMode: "custom" }));
    const crf = () => useBurnSettingsStore.getState().exportSettings.crf;
    // Typing 28 passes through 2, below the lowest value, on its way.
    type("CRF", "2");
    expect(field("CRF").value).toBe("2");
    type("CRF", "28");
    expect(crf()).toBe(28);
    type("CRF", "17");
    fireEvent.blur(field("CRF"));
    expect(crf()).toBe(18);
    type("CRF", "31");
    fireEvent.keyDown(field("CRF"), { key: "Enter" });
    expect(crf()).toBe(30);
    expect(field("CRF").value).toBe("30");
  });

  it("disables the AAC bitrate while the audio is copied, keeping its value", () => {
    useBurnSettingsStore.setState({ exportSettings: { ...DEFAULT_EXPORT_SETTINGS, audioBitrate: "256k" } });
    renderHost();
    fireEvent.click(screen.getByRole("tab", { name: "Export" }));
    const bitrate = screen.getByRole("combobox", { name: "AAC bitrate" }) as HTMLButtonElement;
    expect(bitrate.disabled).toBe(true);
    expect(bitrate.textContent).toContain("256k");
    act(() => useBurnSettingsStore.getState().updateExportSettings({ audioMode: "aac" }));
    expect(bitrate.disabled).toBe(false);
  });

  it("shows the output folder with its tooltip and a reset only while one is chosen", () => {
    renderHost();
    fireEvent.click(screen.getByRole("tab", { name: "Export" }));
    expect(screen.getByTitle("Save to source folder").textContent).toBe("Original");
    expect(screen.queryByRole("button", { name: "Use the original folder instead" })).toBeNull();
    cleanup();
    renderHost({ folder: "/videos/out" });
    fireEvent.click(screen.getByRole("tab", { name: "Export" }));
    expect(screen.getByTitle("/videos/out").textContent).toBe("out");
    expect(screen.getByRole("button", { name: "Use the original folder instead" })).toBeTruthy();
  });
});

describe("preset controls", () => {
  function addPreset(name: string, style: Partial<SubtitleStyle>) {
    const { presets, selectedPresetId } = useStylePresetStore.getState();
    const preset = { ...builtInPreset(), id: `id-${name}`, name, style: styleOverDefaults(style) };
    useStylePresetStore.setState({ presets: [...presets, preset], selectedPresetId });
    return preset;
  }

  it("marks edits as unsaved; selecting another preset applies all its fields but keeps the font", () => {
    const big = addPreset("Big", { font_size: 100, primary_color: "#FF0000", position: "top" });
    const handle = renderHost();
    expect(screen.queryByText("Unsaved")).toBeNull();
    type("Shadow", "4");
    expect(screen.getByText("Unsaved")).toBeTruthy();
    act(() => handle.controls!.onSelect(big.id));
    expect(handle.style).toMatchObject({ font_size: 100, primary_color: "#FF0000", position: "top", shadow: 0, font_id: "dejavu" });
    expect(stored()).toMatchObject({ font_size: 100 });
    expect(screen.queryByText("Unsaved")).toBeNull();
  });

  it("applies a selection made elsewhere, and leaves a list change that keeps it alone", () => {
    const big = addPreset("Big", { font_size: 100 });
    const handle = renderHost();
    type("Shadow", "4");
    act(() => useStylePresetStore.getState().createPreset("Other", {}));
    const other = useStylePresetStore.getState().selectedPresetId;
    expect(handle.style!.shadow).toBe(0);
    act(() => useStylePresetStore.getState().updatePreset(other, { name: "Renamed" }));
    type("Shadow", "5");
    act(() => useStylePresetStore.getState().updatePreset(big.id, { name: "Bigger" }));
    expect(handle.style!.shadow).toBe(5);
  });

  it("saves and resets only while dirty", () => {
    const handle = renderHost();
    type("Shadow", "4");
    act(() => handle.controls!.onReset());
    expect(handle.style!.shadow).toBe(0);
    type("Shadow", "6");
    act(() => handle.controls!.onSave());
    expect(useStylePresetStore.getState().presets[0].style.shadow).toBe(6);
    expect(useStylePresetStore.getState().presets[0].style).not.toHaveProperty("font_id");
    expect(screen.queryByText("Unsaved")).toBeNull();
  });

  it("saves as a new preset from the name dialog without touching the style", () => {
    const handle = renderHost();
    type("Shadow", "4");
    act(() => handle.controls!.onSaveAs());
    const dialog = screen.getByRole("dialog", { name: "Enter a name for the new preset" });
    const input = within(dialog).getByRole("textbox") as HTMLInputElement;
    const confirm = within(dialog).getByRole("button", { name: "Confirm" }) as HTMLButtonElement;
    fireEvent.change(input, { target: { value: "   " } });
    expect(confirm.disabled).toBe(true);
    expect(input.maxLength).toBe(30);
    fireEvent.change(input, { target: { value: "  Night  " } });
    fireEvent.keyDown(input, { key: "Enter" });
    const { presets, selectedPresetId } = useStylePresetStore.getState();
    const made = presets.find((p) => p.id === selectedPresetId)!;
    expect(made.name).toBe("Night");
    expect(made.style.shadow).toBe(4);
    expect(handle.style!.shadow).toBe(4);
    expect(screen.queryByText("Unsaved")).toBeNull();
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("renames the selected preset from the dialog filled with its name", () => {
    const handle = renderHost();
    act(() => handle.controls!.onRename());
    const dialog = screen.getByRole("dialog", { name: "Enter a new preset name" });
    const input = within(dialog).getByRole("textbox") as HTMLInputElement;
    expect(input.value).toBe("Default");
    fireEvent.change(input, { target: { value: "Plain" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Confirm" }));
    expect(useStylePresetStore.getState().presets[0].name).toBe("Plain");
  });

  it("duplicates and deletes, applying the preset that becomes selected", () => {
    addPreset("Big", { font_size: 100 });
    const handle = renderHost();
    act(() => handle.controls!.onSelect("id-Big"));
    act(() => handle.controls!.onDuplicate());
    expect(useStylePresetStore.getState().presets.map((p) => p.name)).toEqual(["Default", "Big", "Big Copy"]);
    expect(handle.style!.font_size).toBe(100);
    act(() => handle.controls!.onDelete());
    expect(useStylePresetStore.getState().selectedPresetId).toBe("tarnwick-default-cjk");
    expect(handle.style!.font_size).toBe(52);
  });

  it("disables Delete in the menu while a single preset exists", () => {
    renderHost();
    const trigger = screen.getByRole("button", { name: "Style preset" });
    fireEvent.keyDown(trigger, { key: "Enter" });
    const item = screen.getByRole("menuitem", { name: "Delete" });
    expect(item.getAttribute("aria-disabled")).toBe("true");
    expect(screen.getByRole("menuitem", { name: "Save" }).getAttribute("aria-disabled")).toBe("true");
    expect(screen.getByRole("menuitem", { name: "Save as" }).getAttribute("aria-disabled")).toBeNull();
  });
});
