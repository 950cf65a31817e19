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

interface JassubInstance {
  ready: Promise<void>;
  renderer: { setTrack(content: string): Promise<void> };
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
    return {
      ready: instance.ready,
      async setTrack(script) {
        await instance.ready;
        await instance.renderer.setTrack(script);
      },
      resize: (force) => instance.resize(force),
      // Forced: after a font arrives libass may report an unchanged frame that was drawn without it.
      manualRender: (request) => instance.manualRender(request, true),
      async destroy() {
        await instance.destroy();
        options.canvas.remove();
      },
    };
  };
}

export async function loadRendererFactory(): Promise<RendererFactory> {
  loading ??= loadJassub().catch((e) => {
    loading = null;
    throw e;
  });
  return jassubFactory(await loading);
}
