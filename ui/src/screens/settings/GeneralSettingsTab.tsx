import { useId, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Laptop, Moon, Sun } from "lucide-react";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "../../components/ui/select";
import { supportedLanguages, switchLanguage } from "../../i18n";
import { cn } from "../../lib/cn";
import { resolveDefaultModule } from "../../lib/modules";
import { useSettingsStore } from "../../stores/settings";
import { useTheme, type ThemeChoice } from "../../theme/theme";
import { WORKSPACE_MODULES } from "../../shell/modules";

const THEMES: readonly { value: ThemeChoice; labelKey: string; icon: typeof Sun }[] = [
  { value: "light", labelKey: "general.theme.light", icon: Sun },
  { value: "dark", labelKey: "general.theme.dark", icon: Moon },
  { value: "system", labelKey: "general.theme.system", icon: Laptop },
];

function SettingRow({ titleId, title, description, children }: { titleId: string; title: string; description: string; children: ReactNode }) {
  return (
    <div className="flex items-center justify-between gap-6 py-4">
      <div className="min-w-0">
        <div id={titleId} className="text-sm font-medium">
          {title}
        </div>
        <p className="mt-0.5 text-xs text-muted-foreground">{description}</p>
      </div>
      <div className="shrink-0">{children}</div>
    </div>
  );
}

export function GeneralSettingsTab() {
  const { t, i18n } = useTranslation("settings");
  const { theme, setTheme } = useTheme();
  const defaultModule = useSettingsStore((s) => s.defaultModule);
  const ids = { language: useId(), theme: useId(), module: useId() };

  const chooseTheme = (value: ThemeChoice) => {
    setTheme(value);
    useSettingsStore.getState().updateTheme(value);
  };

  return (
    <div data-settings-pane="general">
      <h2 className="mb-2 text-lg font-semibold">{t("tabs.general")}</h2>
      <div className="divide-y">
        <SettingRow titleId={ids.language} title={t("general.interfaceLanguage.title")} description={t("general.interfaceLanguage.description")}>
          <Select value={i18n.language} onValueChange={(code) => void switchLanguage(code)}>
            <SelectTrigger className="w-[192px]" aria-labelledby={ids.language}>
              <SelectValue placeholder={t("general.interfaceLanguage.placeholder")} />
            </SelectTrigger>
            <SelectContent>
              {supportedLanguages.map((l) => (
                <SelectItem key={l.code} value={l.code}>
                  {l.label}
                </SelectItem>
              ))}
            </SelectContent>
          </Select>
        </SettingRow>
        <SettingRow titleId={ids.theme} title={t("general.theme.title")} description={t("general.theme.description")}>
          <div role="radiogroup" aria-labelledby={ids.theme} className="grid grid-cols-3 gap-1 rounded-lg bg-muted/60 p-1">
            {THEMES.map(({ value, labelKey, icon: Icon }) => (
              <button
                key={value}
                type="button"
                role="radio"
                aria-checked={theme === value}
                onClick={() => chooseTheme(value)}
                className={cn(
                  "flex items-center justify-center gap-1.5 rounded-sm px-3 py-1.5 text-[13px] font-medium",
                  // The chosen segment is filled as the segmented tabs' is, so it stands out from the track.
                  theme === value ? "bg-primary text-primary-foreground shadow-sm" : "text-muted-foreground hover:text-foreground",
                )}
              >
                <Icon className="size-3.5 shrink-0" />
                {t(labelKey)}
              </button>
            ))}
          </div>
        </SettingRow>
        <SettingRow titleId={ids.module} title={t("general.defaultModule.title")} description={t("general.defaultModule.description")}>
          <Select value={resolveDefaultModule(defaultModule)} onValueChange={(m) => useSettingsStore.getState().updateDefaultModule(m)}>
            <SelectTrigger className="w-[192px]" aria-labelledby={ids.module}>
              <SelectValue placeholder={t("general.defaultModule.placeholder")} />
            </SelectTrigger>
            <SelectContent>
              {WORKSPACE_MODULES.map((m) => (
                <SelectItem key={m.id} value={m.id}>
                  {t(`common:${m.labelKey}`)}
                </SelectItem>
              ))}
            </SelectContent>
          </Select>
        </SettingRow>
      </div>
    </div>
  );
}
