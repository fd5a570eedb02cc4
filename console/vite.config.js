import { defineConfig } from 'vite';

// Everything goes into the bundle: the controller has no internet and the
// console loads nothing from another host.
export default defineConfig({
  base: '/',
  build: {
    target: 'es2020',
    outDir: 'dist',
    assetsDir: 'assets',
    assetsInlineLimit: 0,
    sourcemap: false,
    modulePreload: { polyfill: false },
  },
});
