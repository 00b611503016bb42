import { execFileSync } from "node:child_process";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The web-font service is a build setting, empty by default: without it the page fetches nothing
// from outside and the typefaces fall back.
const fontService = (process.env.ZOMET_FONT_SERVICE ?? "").replace(/\/+$/, "");

function sourceRevision(): string {
  if (process.env.ZOMET_REVISION) return process.env.ZOMET_REVISION;
  try {
    return execFileSync("git", ["rev-parse", "--short", "HEAD"], { encoding: "utf8" }).trim();
  } catch {
    return "unknown";
  }
}

function fontLinks(): Plugin {
  return {
    name: "zomet-font-service",
    transformIndexHtml(html) {
      if (!fontService) return html.replace("<!--font-service-->", "");
      const family = "family=JetBrains+Mono:wght@400;500;600&display=swap";
      return html.replace(
        "<!--font-service-->",
        `<link rel="preconnect" href="${fontService}" crossorigin />\n` +
          `    <link rel="stylesheet" href="${fontService}/css2?${family}" />`,
      );
    },
  };
}

export default defineConfig({
  plugins: [react(), fontLinks()],
  define: {
    __ZOMET_REVISION__: JSON.stringify(sourceRevision()),
  },
  publicDir: false,
  build: {
    // One script bundle with the styles inside, and the page: nothing else.
    cssCodeSplit: false,
    assetsInlineLimit: Number.MAX_SAFE_INTEGER,
    modulePreload: { polyfill: false },
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
  test: { environment: "node", include: ["src/**/*.test.ts"] },
});
