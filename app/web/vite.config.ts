import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import type { Plugin } from "vite";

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

// The desktop shell serves the output from a table built into the executable,
// so everything is referred to by absolute keys under "/".
export default defineConfig({
  base: "/",
  plugins: [woff2Only(), react()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
});
