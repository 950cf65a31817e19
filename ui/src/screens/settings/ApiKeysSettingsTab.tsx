import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { ExternalLink, Link as LinkIcon, Loader2 } from "lucide-react";
import {
  AlertDialog,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from "../../components/ui/alert-dialog";
import { Button } from "../../components/ui/button";
import { CompactInput } from "../../components/ui/input";
import { deleteApiKey, getApiKeyStatus, saveApiKey, testApiKey, type Provider } from "../../bridge/commands";
import { openLink } from "../../bridge/external";
import { showToast } from "../../bridge/toast";
import { cn } from "../../lib/cn";
import { DOCS_URLS } from "./addresses";
import {
  cleanTypedKey,
  hasInnerSpaces,
  isMaskedKey,
  KEY_HAS_SPACES,
  maskedKeyDisplay,
  PROVIDERS,
  RESULT_VISIBLE_MS,
  refusedTheKey,
  testResultText,
  type TestOutcome,
} from "./apiKeys";
import { onKeyFocusRequest } from "./keyFocus";

interface RowState {
  key: string;
  configured: boolean | null;
  /** A key is stored but can no longer be read: the user has to enter it again. */
  unreadable: boolean;
  testing: boolean;
  testResult: TestOutcome | null;
  saving: boolean;
  deleting: boolean;
}

type Rows = Record<Provider, RowState>;

const freshRow = (): RowState => ({ key: "", configured: null, unreadable: false, testing: false, testResult: null, saving: false, deleting: false });
const freshRows = (): Rows => ({ groq: freshRow(), openai: freshRow(), gemini: freshRow() });

export function ApiKeysSettingsTab() {
  const { t, i18n } = useTranslation("settings");
  const [rows, setRows] = useState<Rows>(freshRows);
  const rowsRef = useRef(rows);
  rowsRef.current = rows;
  // Orders a row's test and delete replies: a reply whose generation moved on is dropped.
  const generation = useRef<Record<Provider, number>>({ groq: 0, openai: 0, gemini: 0 });
  const timers = useRef<Partial<Record<Provider, ReturnType<typeof setTimeout>>>>({});
  const [deleting, setDeleting] = useState<Provider | null>(null);
  // The key text each row's last Test had refused, so saving that very key says so.
  const refusedKey = useRef<Record<Provider, string | null>>({ groq: null, openai: null, gemini: null });
  const paneRef = useRef<HTMLDivElement>(null);

  useEffect(
    () =>
      onKeyFocusRequest((p) => {
        // After the screen switch has been drawn, so the row can take the focus.
        setTimeout(() => {
          const row = paneRef.current?.querySelector<HTMLElement>(`[data-provider-row="${p}"]`);
          row?.scrollIntoView({ block: "nearest" });
          row?.querySelector<HTMLElement>("input")?.focus();
        }, 50);
      }),
    [],
  );

  const update = (p: Provider, patch: Partial<RowState>) => {
    rowsRef.current = { ...rowsRef.current, [p]: { ...rowsRef.current[p], ...patch } };
    setRows(rowsRef.current);
  };

  const cancelTimer = (p: Provider) => {
    const timer = timers.current[p];
    if (timer !== undefined) clearTimeout(timer);
    delete timers.current[p];
  };

  const showResult = (p: Provider, gen: number, result: TestOutcome) => {
    update(p, { testResult: result });
    cancelTimer(p);
    timers.current[p] = setTimeout(() => {
      delete timers.current[p];
      if (generation.current[p] === gen) update(p, { testResult: null });
    }, RESULT_VISIBLE_MS);
  };

  useEffect(() => {
    for (const { id } of PROVIDERS) {
      getApiKeyStatus(id).then(
        (status) => update(id, { configured: status.configured, unreadable: Boolean(status.problem), key: maskedKeyDisplay(status) }),
        () => update(id, { configured: null, key: "" }),
      );
    }
    const pending = timers.current;
    return () => {
      for (const timer of Object.values(pending)) clearTimeout(timer);
    };
  }, []);

  const save = async (p: Provider) => {
    const key = cleanTypedKey(rowsRef.current[p].key);
    if (key === "" || isMaskedKey(key)) return;
    if (hasInnerSpaces(key)) {
      showToast({ title: t("apiKeys.saveFailed"), description: t("apiKeys.keyHasSpaces") });
      return;
    }
    cancelTimer(p);
    update(p, { saving: true, testResult: null });
    try {
      await saveApiKey(p, key);
      const status = await getApiKeyStatus(p);
      if (status.configured) update(p, { configured: true, unreadable: false, key: maskedKeyDisplay(status) });
      showToast(
        refusedKey.current[p] === key
          ? { title: t("apiKeys.savedAfterFailedTest"), description: t("apiKeys.savedAfterFailedTestHint") }
          : { title: t("apiKeys.saveSuccess") },
      );
    } catch (e) {
      console.error("[Settings] Failed to save API key:", e);
      showToast({ title: t("apiKeys.saveFailed") });
    } finally {
      update(p, { saving: false });
    }
  };

  const test = async (p: Provider) => {
    const gen = ++generation.current[p];
    cancelTimer(p);
    update(p, { testing: true, testResult: null });
    const typed = cleanTypedKey(rowsRef.current[p].key);
    if (hasInnerSpaces(typed)) {
      showResult(p, gen, { ok: false, message: KEY_HAS_SPACES });
      update(p, { testing: false });
      return;
    }
    try {
      const reply = await testApiKey(p, typed === "" || isMaskedKey(typed) ? null : typed);
      if (generation.current[p] !== gen) return;
      const passed = reply?.success === true;
      const outcome: TestOutcome = { ok: passed, message: reply?.data?.message ?? null };
      // A used-up quota or an outage is no verdict on the key.
      refusedKey.current[p] = !refusedTheKey(outcome) || typed === "" || isMaskedKey(typed) ? null : typed;
      showResult(p, gen, outcome);
    } catch {
      if (generation.current[p] !== gen) return;
      showResult(p, gen, { ok: false, message: t("apiKeys.testFailed") });
    } finally {
      if (generation.current[p] === gen) update(p, { testing: false });
    }
  };

  const confirmDelete = async (p: Provider) => {
    cancelTimer(p);
    const gen = ++generation.current[p];
    update(p, { deleting: true, testing: false, testResult: null });
    try {
      await deleteApiKey(p);
      const status = await getApiKeyStatus(p);
      if (generation.current[p] === gen) {
        update(p, { key: maskedKeyDisplay(status), configured: status.configured, unreadable: Boolean(status.problem), testing: false, testResult: null });
      }
      setDeleting(null);
      showToast({ title: t("apiKeys.deleteSuccess") });
    } catch (e) {
      console.error("[Settings] Failed to delete API key:", e);
      showToast({ title: t("apiKeys.deleteFailed") });
    } finally {
      if (generation.current[p] === gen) update(p, { deleting: false });
    }
  };

  const openDocs = (p: Provider) => {
    void openLink(DOCS_URLS[p], t);
  };

  const exists = (key: string) => i18n.exists(key, { ns: "settings" });
  const dialogProvider = PROVIDERS.find((x) => x.id === deleting);
  const dialogBusy = deleting !== null && rows[deleting].deleting;

  return (
    <div data-settings-pane="api-keys" ref={paneRef}>
      <h2 className="mb-2 text-lg font-semibold">{t("tabs.apiKeys")}</h2>
      <p className="mb-4 text-xs leading-5 text-muted-foreground">{t("apiKeys.securityNote")}</p>
      <div className="flex flex-col gap-3">
        {PROVIDERS.map(({ id, displayName, descriptionKey, placeholderKey }) => {
          const row = rows[id];
          return (
            <div key={id} data-provider-row={id} className="rounded-lg border p-4">
              <div className="text-sm font-medium">{displayName}</div>
              <p className="mt-0.5 text-xs text-muted-foreground">
                {t(descriptionKey)}{" "}
                <button type="button" className="inline-flex items-center gap-0.5 text-primary hover:underline" onClick={() => openDocs(id)}>
                  {t("apiKeys.groq.docs")}
                  <ExternalLink className="size-3" />
                </button>
              </p>
              <div className="mt-3 flex items-center gap-2">
                <CompactInput
                  aria-label={displayName}
                  placeholder={t(placeholderKey)}
                  value={row.key}
                  readOnly={row.configured === true}
                  autoComplete="off"
                  spellCheck={false}
                  onChange={(e) => {
                    cancelTimer(id);
                    update(id, { key: e.target.value, testResult: null });
                  }}
                />
                <Button
                  variant="flat"
                  size="sm"
                  disabled={row.testing || (row.configured !== true && row.key === "")}
                  onClick={() => void test(id)}
                >
                  <LinkIcon className={cn(row.testing && "animate-pulse")} />
                  {t("apiKeys.test")}
                </Button>
                {row.configured === true ? (
                  <Button variant="flat" size="sm" disabled={row.deleting} onClick={() => setDeleting(id)}>
                    {row.deleting && <Loader2 className="animate-spin" />}
                    {t("apiKeys.delete")}
                  </Button>
                ) : (
                  <Button size="sm" disabled={row.key === "" || row.saving} onClick={() => void save(id)}>
                    {t("common:actions.save")}
                  </Button>
                )}
              </div>
              <div
                id={`api-key-test-result-${id}`}
                aria-live="polite"
                className={cn("mt-2 min-h-4 truncate text-xs", row.testResult?.ok ? "text-success" : "text-destructive")}
              >
                {row.testResult ? testResultText(row.testResult, t, exists) : row.unreadable ? t("apiKeys.storedKeyUnreadable") : ""}
              </div>
            </div>
          );
        })}
      </div>
      <AlertDialog
        open={deleting !== null}
        onOpenChange={(open) => {
          if (!open && !dialogBusy) setDeleting(null);
        }}
      >
        <AlertDialogContent onEscapeKeyDown={(e) => dialogBusy && e.preventDefault()}>
          <AlertDialogHeader>
            <AlertDialogTitle>{t("apiKeys.deleteDialog.title")}</AlertDialogTitle>
            <AlertDialogDescription>
              {t("apiKeys.deleteDialog.description", { provider: dialogProvider?.displayName ?? "" })}
            </AlertDialogDescription>
          </AlertDialogHeader>
          <AlertDialogFooter>
            <AlertDialogCancel disabled={dialogBusy}>{t("common:actions.cancel")}</AlertDialogCancel>
            <Button variant="destructive" size="sm" disabled={dialogBusy} onClick={() => deleting && void confirmDelete(deleting)}>
              {dialogBusy && <Loader2 className="animate-spin" />}
              {t("apiKeys.deleteDialog.confirm")}
            </Button>
          </AlertDialogFooter>
        </AlertDialogContent>
      </AlertDialog>
    </div>
  );
}
