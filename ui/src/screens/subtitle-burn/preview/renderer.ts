// The libass renderer behind the live preview: a WebAssembly build in a module worker, drawing
// onto a canvas laid over the video. Loaded on first use so the page's start stays small.

export interface RenderRequest {
  expectedDisplayTime: number;
  mediaTime: number;
  width: number;
  height: number;
}

/** The operations of the renderer the preview uses. */
export interface PreviewRenderer {
  readonly ready: Promise<void>;
  setTrack(script: string): Promise<void>;
  resize(force: boolean): Promise<void>;
  manualRender(request: RenderRequest): Promise<void>;
  destroy(): Promise<void>;
}

export interface RendererOptions {
  video: HTMLVideoElement;
  canvas: HTMLCanvasElement;
  script: string;
  /** Family name (matched without case and surrounding blanks) → font file address. */
  fonts: Record<string, string>;
  defaultFont: string;
}

/** Creates a renderer at once; loading the renderer's code is the asynchronous part. */
export type RendererFactory = (options: RendererOptions) => PreviewRenderer;

/** The renderer's page side: `busy` while a draw is in flight; `renderer` is the worker. */
export interface JassubInstance {
  ready: Promise<void>;
  busy: boolean;
  timeOffset: number;
  renderer: { setTrack(content: string): Promise<void>; _draw(time: number, repaint: boolean): Promise<void> };
  resize(force?: boolean): Promise<void>;
  manualRender(data: RenderRequest, repaint?: boolean): Promise<void>;
  destroy(): Promise<void>;
}

async function loadJassub(): Promise<{ create: (opts: Record<string, unknown>) => JassubInstance; urls: Record<string, string> }> {
  const [mod, worker, wasm, modernWasm] = await Promise.all([
    import("./vendor/jassub-page.js"),
    import("./vendor/jassub-worker.js?url"),
    import("jassub/dist/wasm/jassub-worker.wasm?url"),
    import("jassub/dist/wasm/jassub-worker-modern.wasm?url"),
  ]);
  const Jassub = mod.default;
  return {
    create: (opts) => new Jassub(opts),
    urls: { workerUrl: worker.default, wasmUrl: wasm.default, modernWasmUrl: modernWasm.default },
  };
}

let loading: ReturnType<typeof loadJassub> | null = null;

function jassubFactory({ create, urls }: Awaited<ReturnType<typeof loadJassub>>): RendererFactory {
  return (options) => {
    const instance = create({
      video: options.video,
      canvas: options.canvas,
      subContent: options.script,
      ...urls,
      availableFonts: { ...options.fonts },
      // Loaded before `ready`: a font fetched on first use (a 5 MB CJK face) arrives after the
      // paused frame was drawn without it, and nothing draws a paused frame again.
      fonts: Object.values(options.fonts),
      defaultFont: options.defaultFont,
      queryFonts: false,
      prescaleHeightLimit: 1080,
      prescaleFactor: 1,
    });
    return previewRenderer(instance, options.canvas);
  };
}

/** The preview's operations over a renderer instance (exported for its tests). */
export function previewRenderer(instance: JassubInstance, canvas: HTMLCanvasElement): PreviewRenderer {
  return {
    ready: instance.ready,
    async setTrack(script) {
      await instance.ready;
      await instance.renderer.setTrack(script);
    },
    resize: (force) => instance.resize(force),
    // Forced: after a font arrives libass may report an unchanged frame that was drawn without it.
    async manualRender(request) {
      await instance.manualRender(request, true);
      // Asked while another draw is in flight, the renderer returns at once and draws once more
      // afterwards unforced, which libass skips when the frame looks unchanged: a paused frame
      // would then keep whatever that earlier draw left on the canvas. The worker takes messages
      // in order, so a draw sent now comes after the one in flight.
      if (instance.busy) await instance.renderer._draw(request.mediaTime + instance.timeOffset, true);
    },
    async destroy() {
      await instance.destroy();
      canvas.remove();
    },
  };
}

export async function loadRendererFactory(): Promise<RendererFactory> {
  loading ??= loadJassub().catch((e) => {
    loading = null;
    throw e;
  });
  return jassubFactory(await loading);
}
