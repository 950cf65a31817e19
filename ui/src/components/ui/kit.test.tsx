// @vitest-environment happy-dom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Button } from "./button";
import { Switch } from "./switch";
import { SegmentedTabs, TabPane } from "./segmented-tabs";
import { CompactSelectTrigger, Select } from "./select";

afterEach(cleanup);

describe("kit", () => {
  it("the caller's classes win over the size's", () => {
    render(<Button size="icon" className="size-10" aria-label="x" />);
    const cls = screen.getByRole("button").className.split(" ");
    expect(cls).toContain("size-10");
    expect(cls).not.toContain("size-9");
  });

  it("a Switch reports the opposite of checked unless the caller prevented the click", () => {
    const onChange = vi.fn();
    const { rerender } = render(<Switch checked onCheckedChange={onChange} />);
    fireEvent.click(screen.getByRole("switch"));
    expect(onChange).toHaveBeenLastCalledWith(false);
    expect(screen.getByRole("switch").getAttribute("data-state")).toBe("checked");
    onChange.mockClear();
    rerender(<Switch onCheckedChange={onChange} onClick={(e) => e.preventDefault()} />);
    fireEvent.click(screen.getByRole("switch"));
    rerender(<Switch onCheckedChange={onChange} disabled />);
    fireEvent.click(screen.getByRole("switch"));
    expect(onChange).not.toHaveBeenCalled();
  });

  it("SegmentedTabs with an unknown value puts the indicator under the first tab and selects none", () => {
    const tabs = [
      { value: "a", label: "A" },
      { value: "b", label: "B" },
      { value: "c", label: "C" },
    ];
    const onChange = vi.fn();
    const { rerender } = render(
      <SegmentedTabs value="zzz" onValueChange={onChange} tabs={tabs}>
        <TabPane value="a">pane a</TabPane>
      </SegmentedTabs>,
    );
    expect(screen.getByTestId("segmented-indicator").style.left).toBe("calc(4px + 0 * (100% - 8px) / 3)");
    expect(screen.getAllByRole("tab").filter((t) => t.getAttribute("aria-selected") === "true")).toHaveLength(0);
    fireEvent.click(screen.getByRole("tab", { name: "C" }));
    expect(onChange).toHaveBeenCalledWith("c");
    rerender(
      <SegmentedTabs value="c" onValueChange={onChange} tabs={tabs}>
        <TabPane value="a">pane a</TabPane>
      </SegmentedTabs>,
    );
    expect(screen.getByTestId("segmented-indicator").style.left).toBe("calc(4px + 2 * (100% - 8px) / 3)");
    expect(screen.getByRole("tabpanel", { hidden: true }).hidden).toBe(true);
  });

  it("CompactSelectTrigger defaults to the small size", () => {
    render(
      <Select>
        <CompactSelectTrigger aria-label="pick" />
      </Select>,
    );
    expect(screen.getByRole("combobox").className).toContain("h-8");
  });
});
