import { useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Download, ExternalLink, Globe, Loader2, Mail } from "lucide-react";
import { Button } from "../../components/ui/button";
import { getAppVersionInfo } from "../../bridge/commands";
import { openLink } from "../../bridge/external";
import { cn } from "../../lib/cn";
import { isDesktopShell } from "../../lib/shell";
import { useUpdaterStore } from "../../stores/updater";
import { buttonInstalls, splitVersionBuild, updateView } from "./about";
import { CONTACT_EMAIL, PRIVACY_URL, TERMS_URL, WEBSITE_URL } from "./addresses";

function hostOf(url: string): string {
  try {
    return new URL(url).hostname;
  } catch {
    return url;
  }
}

function AboutLink({ url, icon, children }: { url: string; icon?: ReactNode; children: ReactNode }) {
  const { t } = useTranslation();
  return (
    <button
      type="button"
      onClick={() => void openLink(url, t)}
      className="flex items-center justify-center gap-2 rounded-md px-3 py-2 text-[13px] text-muted-foreground hover:bg-muted/60 hover:text-foreground"
    >
      {icon}
      <span className="truncate">{children}</span>
      <ExternalLink className="size-3.5 shrink-0" />
    </button>
  );
}

export function AboutSettingsTab() {
  const { t } = useTranslation("settings");
  const status = useUpdaterStore((s) => s.status);
  const progress = useUpdaterStore((s) => s.progress);
  const updateInfo = useUpdaterStore((s) => s.updateInfo);
  const error = useUpdaterStore((s) => s.error);
  const currentVersion = useUpdaterStore((s) => s.currentVersion);
  const [reported, setReported] = useState("");

  useEffect(() => {
    if (!isDesktopShell()) return;
    let open = true;
    getAppVersionInfo().then(
      (info) => {
        if (!open || typeof info.version !== "string" || info.version.trim() === "") return;
        setReported(info.display_version?.trim() || info.version.trim());
      },
      () => {},
    );
    return () => {
      open = false;
    };
  }, []);

  const { version, build } = splitVersionBuild(reported || currentVersion);
  const view = updateView({ status, progress, updateInfo, error }, t);

  const press = () => {
    const store = useUpdaterStore.getState();
    void (buttonInstalls(status) ? store.installAndRestart() : store.checkForUpdate(false));
  };

  return (
    <div data-settings-pane="about" className="flex flex-col items-center text-center">
      <h2 className="mb-6 self-stretch text-left text-lg font-semibold">{t("tabs.about")}</h2>
      <img src="/icon-128x128.png" alt="" width={64} height={64} className="size-16 rounded-2xl" />
      <div className="mt-3 text-xl font-semibold">Tarnwick</div>
      <div className="mt-1 text-sm" data-testid="app-version">
        v{version || "..."}
        {build && <span className="ml-1 text-muted-foreground">{build}</span>}
      </div>
      <Button variant="flat" size="sm" className="mt-4" disabled={view.disabled} onClick={press}>
        {view.spinner && <Loader2 className="animate-spin" />}
        {view.installIcon && <Download />}
        {t(view.labelKey)}
      </Button>
      <p
        id="update-status-text"
        aria-live="polite"
        className={cn("mt-2 min-h-5 text-xs", view.isError ? "text-destructive-text" : "text-muted-foreground")}
      >
        {view.line}
      </p>
      <div className="mt-6 grid w-full max-w-md grid-cols-1 gap-1 sm:grid-cols-2">
        <AboutLink url={WEBSITE_URL} icon={<Globe className="size-3.5 shrink-0" />}>
          {hostOf(WEBSITE_URL)}
        </AboutLink>
        <AboutLink url={`mailto:${CONTACT_EMAIL}`} icon={<Mail className="size-3.5 shrink-0" />}>
          {CONTACT_EMAIL}
        </AboutLink>
        <AboutLink url={PRIVACY_URL}>{t("general.legal.privacyPolicy")}</AboutLink>
        <AboutLink url={TERMS_URL}>{t("general.legal.termsOfUse")}</AboutLink>
      </div>
    </div>
  );
}
