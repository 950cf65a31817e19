import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import type { Plugin } from "vite";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";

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

// Each language's translation tables, with the screens' own tables (locales/<screen>/<code>.json)
// merged into the shared ones at build time, as "virtual:tarnwick-locale/<code>". The
// "virtual:tarnwick-locales" module says which languages the page carries from its start and
// how it loads the others: the embedded page carries English (the fallback) and loads the
// language it shows as its own chunk, beside the screens chunk, so no start reads the eight
// other languages' texts. The tests and the gallery carry all nine.
const LOCALES_DIR = join(__dirname, "src/i18n/locales");
const LOCALE_PREFIX = "virtual:tarnwick-locale/";
const LOCALES_ID = "virtual:tarnwick-locales";
type LocaleTree = { [name: string]: string | LocaleTree };

function mergeLocaleTree(into: LocaleTree, from: LocaleTree): LocaleTree {
  const out: LocaleTree = { ...into };
  for (const [name, value] of Object.entries(from)) {
    const existing = out[name];
    out[name] = typeof value === "object" && typeof existing === "object" ? mergeLocaleTree(existing, value) : value;
  }
  return out;
}

function localeTables(bundleAll: boolean): Plugin {
  const codes = () =>
    readdirSync(LOCALES_DIR)
      .filter((f) => f.endsWith(".json"))
      .map((f) => f.slice(0, -".json".length))
      .sort();
  return {
    name: "tarnwick-locale-tables",
    resolveId(id) {
      return id === LOCALES_ID || id.startsWith(LOCALE_PREFIX) ? "\0" + id : undefined;
    },
    load(id) {
      if (id === "\0" + LOCALES_ID) {
        const all = codes();
        const bundled = bundleAll ? all : ["en-US"];
        const names = (code: string) => "t_" + code.replace("-", "_");
        return [
          ...bundled.map((code) => `import ${names(code)} from "${LOCALE_PREFIX}${code}";`),
          `export const bundled = { ${bundled.map((code) => `"${code}": ${names(code)}`).join(", ")} };`,
          `export const loaders = { ${all
            .filter((code) => !bundled.includes(code))
            .map((code) => `"${code}": () => import("${LOCALE_PREFIX}${code}")`)
            .join(", ")} };`,
        ].join("\n");
      }
      if (!id.startsWith("\0" + LOCALE_PREFIX)) return undefined;
      const code = id.slice(1 + LOCALE_PREFIX.length);
      const base = join(LOCALES_DIR, `${code}.json`);
      this.addWatchFile(base);
      let tables = JSON.parse(readFileSync(base, "utf8")) as Record<string, LocaleTree>;
      for (const screen of readdirSync(LOCALES_DIR).sort()) {
        const file = join(LOCALES_DIR, screen, `${code}.json`);
        if (!statSync(join(LOCALES_DIR, screen)).isDirectory()) continue;
        let extra: Record<string, LocaleTree>;
        try {
          extra = JSON.parse(readFileSync(file, "utf8")) as Record<string, LocaleTree>;
        } catch (e) {
          if ((e as NodeJS.ErrnoException).code === "ENOENT") continue;
          throw new Error(`${file}: ${(e as Error).message}`);
        }
        this.addWatchFile(file);
        const merged: Record<string, LocaleTree> = { ...tables };
        for (const [ns, tree] of Object.entries(extra)) merged[ns] = mergeLocaleTree(tables[ns] ?? {}, tree);
        tables = merged;
      }
      // JSON text: the engine reads JSON.parse text far faster than the same object as code.
      return `export default JSON.parse(${JSON.stringify(JSON.stringify(tables))});`;
    },
  };
}

// The build is embedded into the program; the development server is for working on the
// interface in a plain browser. The "gallery" mode builds, on its own and under /gallery/, the
// component gallery that only the page tests load; the embedded build never holds it.
// The class merger's answers are kept between starts under its version (src/lib/cn.ts).
const CLASS_MERGE_VERSION = (
  JSON.parse(readFileSync(join(__dirname, "node_modules/tailwind-merge/package.json"), "utf8")) as { version: string }
).version;

export default defineConfig(({ mode }) => ({
  define: { __CLASS_MERGE_VERSION__: JSON.stringify(CLASS_MERGE_VERSION) },
  plugins: [
    react(),
    tailwindcss(),
    localeTables(mode === "gallery" || mode === "test"),
    ...(mode === "gallery" ? [] : [preloadScreensChunk()]),
  ],
  base: mode === "gallery" ? "/gallery/" : "/",
  server: { port: 1520, strictPort: true },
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
