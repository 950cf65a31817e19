// One factor for every bounded wait of the interface's tests: TARNWICK_TEST_TIME_SCALE, read as
// the other suites read it (1 when unset, unreadable or below 1). scripts/test raises it on a
// loaded or small machine, where every step takes longer; a wait is only ever lengthened by it.
// setupTimeScale.ts applies it to the default limits; a test that names a limit of its own
// writes it as scaled(ms).

const raw = Number(import.meta.env.TARNWICK_TEST_TIME_SCALE);

export const timeScale = Number.isFinite(raw) && raw >= 1 ? raw : 1;

export const scaled = (ms: number): number => Math.ceil(ms * timeScale);
