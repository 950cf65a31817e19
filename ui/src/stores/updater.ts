// The updater store's start-up work (the daily check) hangs here; the About tab brings it.
export async function bootstrapUpdater(): Promise<void> {}
