// @vitest-environment happy-dom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { initI18n } from "../../../i18n";
import type { SubtitleBurnFont } from "../../../bridge/commands";
import { centredFontOffset, FontPicker, fontListHeight } from "./FontPicker";

const fonts: SubtitleBurnFont[] = Array.from({ length: 200 }, (_, i) => ({
  id: `f${i}`,
  family: `Family ${i}`,
  display_name: `Face ${i}`,
  source: "system",
  path: `/fonts/f${i}.ttf`,
  font_index: 0,
  search_names: [],
}));

// The page lays nothing out here: the list's height is taken from its inline style.
const clientHeight = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "clientHeight");
beforeAll(() => {
  localStorage.setItem("i18nextLng", "en-US");
  initI18n();
  Object.defineProperty(HTMLElement.prototype, "clientHeight", {
    configurable: true,
    get(this: HTMLElement) {
      return parseInt(this.style.height, 10) || 0;
    },
  });
});
afterAll(() => {
  if (clientHeight) Object.defineProperty(HTMLElement.prototype, "clientHeight", clientHeight);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const nextFrame = () => act(() => new Promise<void>((resolve) => requestAnimationFrame(() => resolve())));

describe("list geometry", () => {
  it.each([
    [1000, undefined, 240],
    [300, 40, 232],
    [100, undefined, 80],
    [200.9, 48, 124],
  ])("space %d with header %s gives %d px", (space, header, expected) => {
    expect(fontListHeight(space, header)).toBe(expected);
  });

  it("centres a row, never above the top", () => {
    expect(centredFontOffset(100, 240)).toBe(100 * 32 - 104);
    expect(centredFontOffset(1, 240)).toBe(0);
  });
});

describe("FontPicker", () => {
  function open(props: Partial<Parameters<typeof FontPicker>[0]> = {}) {
    const onChoose = vi.fn();
    const onToggle = vi.fn();
    render(<FontPicker fonts={fonts} loaded resolvedFont={fonts[100]} onChoose={onChoose} onToggle={onToggle} {...props} />);
    fireEvent.click(screen.getByRole("button", { name: props.resolvedFont === undefined && "resolvedFont" in props ? "Choose font" : "Face 100" }));
    return { onChoose, onToggle };
  }

  it("renders only the rows around the view and scrolls the chosen font to the middle", async () => {
    const { onToggle } = open();
    expect(onToggle).toHaveBeenCalledWith(true);
    await nextFrame();
    await nextFrame();
    const list = screen.getByRole("listbox");
    const height = parseInt(list.style.height, 10);
    expect(list.scrollTop).toBe(centredFontOffset(100, height));
    expect(screen.getAllByRole("option").length).toBeLessThan(40);
    expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "Search fonts" }));
  });

  it("filters by the search text, read again while the field is polled", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    open();
    const input = screen.getByRole("textbox", { name: "Search fonts" }) as HTMLInputElement;
    // Text composed with an input method reaches the field without an event.
    input.value = "face 19";
    act(() => vi.advanceTimersByTime(80));
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(
      ["Face 19", ...Array.from({ length: 10 }, (_, i) => `Face ${190 + i}`)],
    );
    fireEvent.change(input, { target: { value: "nothing like it" } });
    expect(screen.getByText("No matching fonts")).toBeTruthy();
  });

  it("chooses a clicked row and closes; Escape and a press outside close too", () => {
    const { onChoose, onToggle } = open();
    fireEvent.change(screen.getByRole("textbox", { name: "Search fonts" }), { target: { value: "Face 7" } });
    const row = screen.getAllByRole("option").find((o) => o.textContent === "Face 7")!;
    expect(row.querySelector("span")!.style.fontFamily).toMatch(/^"?tarnwick-subtitle-font-[0-9a-z]+"?, system-ui, sans-serif$/);
    fireEvent.click(row);
    expect(onChoose).toHaveBeenCalledWith(fonts[7]);
    expect(onToggle).toHaveBeenLastCalledWith(false);
    expect(screen.queryByRole("listbox")).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Face 100" }));
    fireEvent.keyDown(screen.getByRole("textbox", { name: "Search fonts" }), { key: "Escape" });
    expect(screen.queryByRole("listbox")).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Face 100" }));
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("opens with an empty search each time", () => {
    open();
    fireEvent.change(screen.getByRole("textbox", { name: "Search fonts" }), { target: { value: "Face 7" } });
    fireEvent.click(screen.getByRole("button", { name: "Face 100" }));
    fireEvent.click(screen.getByRole("button", { name: "Face 100" }));
    expect((screen.getByRole("textbox", { name: "Search fonts" }) as HTMLInputElement).value).toBe("");
  });

  it("shows the loading text, the fallback label and the font status", () => {
    render(
      <FontPicker fonts={[]} loaded={false} statusKey="subtitleBurn.errors.fontUnavailable" onChoose={() => {}} />,
    );
    expect(screen.getByText("Selected font is unavailable. Install it and refresh, or choose another system font.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Choose font" }));
    expect(screen.getByText("Loading fonts...")).toBeTruthy();
  });
});
