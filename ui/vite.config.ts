import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import type { Plugin } from "vite";

// The bootstrap imports the screens chunk only once its own script has run; the page asks for
// that chunk from the document already, so the engine fetches it beside the entry script.
function preloadScreensChunk(): Plugin {
  return {
    name: "tarnwick-preload-screens",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, ctx) {
        const chunk = Object.values(ctx.bundle ?? {}).find(
          (c) => c.type === "chunk" && c.isDynamicEntry && Object.keys(c.modules).some((id) => id.endsWith("/src/App.tsx")),
        );
        if (!chunk) return [];
        return [{ tag: "link", attrs: { rel: "modulepreload", crossorigin: true, href: `/${chunk.fileName}` }, injectTo: "head" }];
      },
    },
  };
}

// The build is embedded into the program; the development server is for working on the
// interface in a plain browser. The "gallery" mode builds, on its own and under /gallery/, the
// component gallery that only the page tests load; the embedded build never holds it.
export default defineConfig(({ mode }) => ({
  plugins: [react(), tailwindcss(), ...(mode === "gallery" ? [] : [preloadScreensChunk()])],
  base: mode === "gallery" ? "/gallery/" : "/",
  server: { port: 1520, strictPort: true },
  // The translation tables (over 200 kB) go into the entry chunk as JSON text: the engine
  // reads JSON.parse text far faster than the same object written out as code.
  json: { stringify: true, namedExports: false },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2021",
    assetsInlineLimit: 0,
    rollupOptions: mode === "gallery" ? { input: { gallery: "gallery.html" } } : undefined,
  },
  test: {
    include: ["src/**/*.test.{ts,tsx}"],
    // CI runs these beside every other suite: a screen that mounts in 0.5 s alone can take
    // several seconds there.
    testTimeout: 120_000,
    // What a passing test printed is not shown: it only loads the run's main process.
    silent: "passed-only",
    // Lengthens every default limit by TARNWICK_TEST_TIME_SCALE (see src/test/timeScale.ts).
    setupFiles: ["src/test/setupTimeScale.ts"],
  },
}));
