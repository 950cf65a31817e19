// Start-up of the page: texts, root, platform class, profile key, then the screens chunk.

import { StrictMode, type ComponentType } from "react";
import { createRoot } from "react-dom/client";
import { ensureLanguage, initI18n } from "./i18n";
import { afterFirstPaint } from "./lib/afterFirstPaint";
import { detectPlatform, isMacPlatform } from "./lib/platform";
import { writeRaw } from "./lib/persist";
import { StartupFailure } from "./StartupFailure";

export const PROFILE_KEY = "__dev_debug_profile";
export const PROFILE = "real_dev";
const SYNC_FAILED = "[DevProfile] Failed to sync profile before app render";

/** How long the first render waits for the first screen's reads (they answer in milliseconds). */
export const FIRST_READS_WAIT_MS = 150;

/** The unseen text in index.html that has the first screen's fonts matched early. */
export const FONT_WARMUP_ID = "font-warmup";

// `firstReads` settles when the reads the first screen shows (started with the screens chunk)
// have answered; rendering after them draws the first screen once, with its data.
export type LoadApp = () => Promise<{ App: ComponentType; firstReads?: Promise<unknown> }>;

// Marks of the page's start for the start-up timeline; a measuring aid only.
function markStart(name: string): void {
  try {
    performance.mark(name);
  } catch {
    // no timeline in this engine
  }
}

function dropFontWarmup(doc: Document): void {
  afterFirstPaint(() => doc.getElementById(FONT_WARMUP_ID)?.remove());
}

export async function startInterface(loadApp: LoadApp, doc: Document = document): Promise<void> {
  markStart("tarnwick:page-script");
  const i18n = initI18n();
  // The texts of the language the page shows load beside the screens chunk.
  const language = ensureLanguage(i18n.language, i18n);
  const element = doc.getElementById("root");
  if (!element) {
    throw new Error('Root element not found. Please ensure there is an element with id="root" in index.html');
  }
  if (isMacPlatform()) element.classList.add("macos");
  // The page's font stack names each system's own face; the style sheet picks this one's.
  doc.documentElement.dataset.platform = detectPlatform();
  const root = createRoot(element);

  // Nothing reads the profile key, so a webview without storage still starts.
  try {
    writeRaw(PROFILE_KEY, PROFILE);
  } catch (e) {
    console.error(SYNC_FAILED, e);
  }

  let App: ComponentType;
  let firstReads: Promise<unknown> | undefined;
  try {
    [{ App, firstReads }] = await Promise.all([loadApp(), language]);
    markStart("tarnwick:screens-loaded");
  } catch (e) {
    console.error(SYNC_FAILED, e);
    root.render(<StartupFailure error={e} />);
    dropFontWarmup(doc);
    return;
  }
  if (firstReads) {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const bound = new Promise<void>((resolve) => (timer = setTimeout(resolve, FIRST_READS_WAIT_MS)));
    // A failed read is the screen's own to report; the render goes ahead either way.
    await Promise.race([firstReads.catch(() => undefined), bound]);
    clearTimeout(timer);
  }
  markStart("tarnwick:first-render");
  root.render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
  dropFontWarmup(doc);
}
