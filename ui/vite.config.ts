import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The build is embedded into the program; the development server is for working on the
// interface in a plain browser.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  server: { port: 1520, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2021",
    assetsInlineLimit: 0,
  },
});
