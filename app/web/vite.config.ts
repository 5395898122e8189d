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

// Files the PDF viewer fetches by address: without WebAssembly its image
// decoders load plain-script stand-ins (its wasmUrl), and embedded Chinese,
// Japanese and Korean fonts without their own Unicode map need the
// registry's map to Unicode (its cMapUrl).
function pdfViewerFiles(): Plugin {
  const files = [
    "wasm/openjpeg_nowasm_fallback.js",
    "wasm/jbig2_nowasm_fallback.js",
    ...["GB1", "CNS1", "Japan1", "Korea1"].map((r) => `cmaps/Adobe-${r}-UCS2.bcmap`),
  ];
  return {
    name: "lorvix-pdf-viewer-files",
    generateBundle() {
      for (const file of files)
        this.emitFile({
          type: "asset",
          fileName: `pdfjs/${file}`,
          source: readFileSync(fileURLToPath(new URL(`./node_modules/pdfjs-dist/${file}`, import.meta.url))),
        });
    },
  };
}

// The desktop shell serves the output from a table built into the executable,
// so everything is referred to by absolute keys under "/".
export default defineConfig({
  base: "/",
  plugins: [woff2Only(), react(), pdfViewerFiles()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
});
