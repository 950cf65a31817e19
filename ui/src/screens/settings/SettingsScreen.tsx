import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Info, KeyRound, Settings as Gear, type LucideIcon } from "lucide-react";
import { cn } from "../../lib/cn";
import { normalizeModuleFunction, type SettingsTab } from "../../lib/modules";
import { useNavigationStore } from "../../stores/navigation";
import { GeneralSettingsTab } from "./GeneralSettingsTab";
import { ApiKeysSettingsTab } from "./ApiKeysSettingsTab";
import { AboutSettingsTab } from "./AboutSettingsTab";

const TABS: readonly { id: SettingsTab; labelKey: string; icon: LucideIcon }[] = [
  { id: "general", labelKey: "tabs.general", icon: Gear },
  { id: "api-keys", labelKey: "tabs.apiKeys", icon: KeyRound },
  { id: "about", labelKey: "tabs.about", icon: Info },
];

export function SettingsScreen() {
  const { t } = useTranslation("settings");
  const remembered = useNavigationStore((s) => s.moduleFunctions.settings);
  const [tab, setTab] = useState<SettingsTab>(() => normalizeModuleFunction("settings", remembered) as SettingsTab);

  // The navigation store decides which tab opens (a workspace may send the user to API Keys).
  useEffect(() => {
    setTab(normalizeModuleFunction("settings", remembered) as SettingsTab);
  }, [remembered]);

  const open = (id: SettingsTab) => {
    setTab(id);
    useNavigationStore.getState().setActiveFunction("settings", id);
  };

  return (
    <section className="flex h-full min-h-0 w-full" data-screen="settings">
      <nav className="flex w-[220px] shrink-0 flex-col gap-1 border-r px-3 py-6" aria-label={t("common:nav.settings")}>
        {TABS.map(({ id, labelKey, icon: Icon }) => (
          <button
            key={id}
            type="button"
            data-settings-tab={id}
            aria-current={tab === id ? "page" : undefined}
            onClick={() => open(id)}
            className={cn(
              "flex w-full items-center gap-2 rounded-md px-3 py-2 text-left text-[13px] font-medium",
              tab === id ? "bg-muted text-foreground" : "text-muted-foreground hover:bg-muted/60 hover:text-foreground",
            )}
          >
            <Icon className="size-4 shrink-0" />
            <span className="truncate">{t(labelKey)}</span>
          </button>
        ))}
      </nav>
      <div className="min-h-0 min-w-0 flex-1 overflow-y-auto">
        <div className="mx-auto w-full max-w-[768px] px-6 pt-6 pb-6">
          {/* Each tab is rebuilt when opened, so API Keys and About load afresh. */}
          {tab === "general" && <GeneralSettingsTab />}
          {tab === "api-keys" && <ApiKeysSettingsTab />}
          {tab === "about" && <AboutSettingsTab />}
          <div className="h-12" aria-hidden />
        </div>
      </div>
    </section>
  );
}
