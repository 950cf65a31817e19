import { lazy, type ComponentType, type LazyExoticComponent } from "react";

export type LazyPart<P> = LazyExoticComponent<ComponentType<P>> & { preload: () => Promise<unknown> };

/**
 * A part of a screen that its first render does not draw (a closed dialog, a list that starts
 * empty), loaded as its own chunk: `preload` fetches it ahead of use, e.g. after the first paint.
 */
export function lazyPart<P extends object>(load: () => Promise<ComponentType<P>>): LazyPart<P> {
  let loading: Promise<ComponentType<P>> | undefined;
  const get = () => {
    loading ??= load().catch((e: unknown) => {
      loading = undefined;
      throw e;
    });
    return loading;
  };
  return Object.assign(
    lazy(() => get().then((component) => ({ default: component }))),
    { preload: () => get().catch(() => undefined) },
  );
}
