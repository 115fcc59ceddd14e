import vue from "@vitejs/plugin-vue";
import { defineConfig } from "vitest/config";

// The desktop program embeds exactly these three files under fixed paths, so
// the names carry no content hash and nothing else may be emitted.
export const pageFiles = {
  script: "assets/index-BAAGJYvn.js",
  style: "assets/index-DhTMXG02.css",
};

export default defineConfig({
  plugins: [vue()],
  base: "./",
  define: {
    __VUE_OPTIONS_API__: "false",
    __VUE_PROD_DEVTOOLS__: "false",
    __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: "false",
  },
  publicDir: false,
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: pageFiles.script,
        chunkFileNames: pageFiles.script,
        assetFileNames: pageFiles.style,
        inlineDynamicImports: true,
      },
    },
  },
  test: {
    environment: "happy-dom",
    include: ["tests/**/*.test.ts"],
  },
});
