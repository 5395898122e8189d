import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import type { Plugin } from "vite";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

// The formula fonts go in as woff2 only; the older formats would double the bundle.
function woff2Only(): Plugin {
  return {
    name: "lorvix-woff2-only",
    enforce: "pre",
    transform(code, id) {
      if (!/katex(\.min)?\.css$/.test(id.split("?")[0])) return null;
      return code.replace(/,\s*url\([^)]*\.(?:woff|ttf)\)\s*format\("(?:woff|truetype)"\)/g, "");
    },
  };
}

// The PDF viewer runs without WebAssembly; its image decoders then load these
// plain-script stand-ins from a fixed address (the viewer's wasmUrl).
function pdfDecoderFallbacks(): Plugin {
  const names = ["openjpeg_nowasm_fallback.js", "jbig2_nowasm_fallback.js"];
  return {
    name: "lorvix-pdf-decoder-fallbacks",
    generateBundle() {
      for (const name of names)
        this.emitFile({
          type: "asset",
          fileName: `pdfjs/wasm/${name}`,
          source: readFileSync(fileURLToPath(new URL(`./node_modules/pdfjs-dist/wasm/${name}`, import.meta.url))),
        });
    },
  };
}

// The desktop shell serves the output from a table built into the executable,
// so everything is referred to by absolute keys under "/".
export default defineConfig({
  base: "/",
  plugins: [woff2Only(), react(), pdfDecoderFallbacks()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
});
