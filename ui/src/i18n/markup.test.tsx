// @vitest-environment happy-dom
import { cleanup, render } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import { useTranslation } from "react-i18next";
import { initI18n } from "./index";

afterEach(cleanup);

function Notice({ version }: { version: string }) {
  const { t } = useTranslation("settings");
  return <p data-testid="notice">{t("update.newVersionAvailable", { version })}</p>;
}

it("a value from outside shows as text, never as markup", () => {
  localStorage.setItem("i18nextLng", "en-US");
  initI18n();
  const { getByTestId } = render(<Notice version={'9<img src=x onerror="window.__hit=1">'} />);
  const notice = getByTestId("notice");
  expect(notice.querySelector("img")).toBeNull();
  expect(notice.textContent).toBe('Version v9<img src=x onerror="window.__hit=1"> is available');
});
