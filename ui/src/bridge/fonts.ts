import { listSubtitleBurnFonts, type SubtitleBurnFont } from "./commands";

let cached: SubtitleBurnFont[] | null = null;
let inFlight: Promise<SubtitleBurnFont[]> | null = null;

/** The system font list, fetched once per load; callers that arrive meanwhile share the request. */
export function loadBurnFontsCached(): Promise<SubtitleBurnFont[]> {
  if (cached) return Promise.resolve(cached);
  if (inFlight) return inFlight;
  const request = listSubtitleBurnFonts().then((fonts) => {
    cached = fonts;
    return fonts;
  });
  inFlight = request;
  // Cleared on either outcome, so a failed request is asked again by the next call.
  request.then(
    () => (inFlight = null),
    () => (inFlight = null),
  );
  return request;
}

export function hasCachedBurnFonts(): boolean {
  return cached !== null;
}

/** Forgets the list and any request in flight (a fresh start of the page, for tests). */
export function resetBurnFontsCache(): void {
  cached = null;
  inFlight = null;
}
