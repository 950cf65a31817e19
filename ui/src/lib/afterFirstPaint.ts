// Work the first screen does not show starts once that screen is painted, so that it neither
// delays the first paint nor competes with it for the page's thread and the back end.

/** Runs `work` after the next frame has been painted (queued as a task where there are no frames). */
export function afterFirstPaint(work: () => void): void {
  if (typeof requestAnimationFrame !== "function") {
    setTimeout(work, 0);
    return;
  }
  // A frame's callbacks run before it is painted; a task queued from one runs after.
  requestAnimationFrame(() => setTimeout(work, 0));
}
