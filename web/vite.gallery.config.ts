// Build of the gallery test page (gallery.html): the stylesheet and the shared components on one
// page for browser tests. It is not part of the application build; its output goes to
// test-results/gallery-dist.
import { defineConfig, mergeConfig } from 'vite'
import tailwindcss from 'tailwindcss'
import autoprefixer from 'autoprefixer'
import { fileURLToPath, URL } from 'node:url'
import appConfig from './vite.config.ts'
import tailwindConfig from './tailwind.config.ts'

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url))

export default mergeConfig(
  appConfig,
  defineConfig({
    css: {
      postcss: {
        plugins: [
          tailwindcss({
            ...tailwindConfig,
            content: [here('./gallery.html'), here('./src/**/*.{vue,ts}')],
          }),
          autoprefixer(),
        ],
      },
    },
    build: {
      outDir: here('./test-results/gallery-dist'),
      emptyOutDir: true,
      rollupOptions: { input: here('./gallery.html') },
    },
  }),
)
