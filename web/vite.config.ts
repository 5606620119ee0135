import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The gateway embeds exactly what this build writes: index.html, favicon.svg
// and one script and one stylesheet under assets/, named by their content.
export default defineConfig({
  plugins: [react()],
  build: {
    // Everything the page needs is in the one script: no preload helper, no
    // extra chunks, no inlined or separate files besides the stylesheet.
    modulePreload: false,
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
      },
    },
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
