import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The desktop shell serves the output from a table built into the executable,
// so everything is referred to by absolute keys under "/".
export default defineConfig({
  base: "/",
  plugins: [react()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
});
