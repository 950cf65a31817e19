import { useTranslation } from "react-i18next";
import type { ModuleId } from "../lib/modules";
import { MODULE_LABEL_KEYS } from "../shell/modules";

// Stands in for a screen until it is built; it names the module in the current language.
export function ModulePlaceholder({ module }: { module: ModuleId }) {
  const { t } = useTranslation("common");
  return (
    <section className="mx-auto flex h-full w-full max-w-[1240px] flex-col px-6 py-8" data-screen={module}>
      <h1 className="text-2xl font-semibold tracking-tight">{t(MODULE_LABEL_KEYS[module])}</h1>
      <p className="mt-2 text-sm text-muted-foreground">{t("loading")}</p>
    </section>
  );
}
