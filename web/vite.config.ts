/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from 'vite'
import { configDefaults } from 'vitest/config'
import vue from '@vitejs/plugin-vue'
import { readdirSync, readFileSync } from 'node:fs'
import { availableParallelism } from 'node:os'
import { fileURLToPath, URL } from 'node:url'

/** Compile-time switches of vue-i18n: composition API only, messages compiled without eval (CSP). */
export const i18nDefines = {
  __VUE_I18N_FULL_INSTALL__: true,
  __VUE_I18N_LEGACY_API__: false,
  __INTLIFY_PROD_DEVTOOLS__: false,
  __INTLIFY_JIT_COMPILATION__: true,
  __INTLIFY_DROP_MESSAGE_COMPILER__: false,
}

/**
 * One chunk per language in the application's build: the first screen fetches its own language,
 * the others come after. Library builds of single modules (browser tests, benches) keep one file
 * with every language in memory from the start (`import.meta.env.QV_ALL_LANGUAGES`).
 */
const languageChunks: Plugin = {
  name: 'qv-language-chunks',
  apply: 'build',
  config: (config) =>
    config.build?.lib
      ? { define: { 'import.meta.env.QV_ALL_LANGUAGES': 'true' } }
      : {
          define: { 'import.meta.env.QV_ALL_LANGUAGES': 'false' },
          build: {
            rollupOptions: {
              output: {
                manualChunks: (id: string) => {
                  const m = /\/locales\/([^/]+)\/[^/]+\.json$/.exec(id)
                  return m ? `locale-${m[1]}` : undefined
                },
              },
            },
          },
        },
}

const testFiles = ['src/**/*.test.ts', 'locales/**/*.test.ts']

/**
 * Test files that set `process.env.TZ`: the time zone follows it only in a process of its own, so
 * these run in child processes; in a worker thread the assignment would change nothing and their
 * checks would run in the machine's zone.
 */
function filesSettingTimeZone(): string[] {
  const root = fileURLToPath(new URL('.', import.meta.url))
  return ['src', 'locales'].flatMap((dir) =>
    readdirSync(`${root}${dir}`, { recursive: true, encoding: 'utf8' })
      .filter((f) => f.endsWith('.test.ts'))
      .map((f) => `${dir}/${f}`)
      .filter((f) => readFileSync(`${root}${f}`, 'utf8').includes('process.env.TZ')),
  )
}
// Read only when Vitest loads the configuration, not for every build.
const zoneFiles = process.env.VITEST ? filesSettingTimeZone() : []

export default defineConfig({
  plugins: [vue(), languageChunks],
  base: '/',
  define: i18nDefines,
  resolve: { alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) } },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: false,
    chunkSizeWarningLimit: 4096,
    // Fonts stay files: the content policy allows fonts from 'self' only, never data: addresses
    // (KaTeX's smallest fonts would otherwise be inlined into its style sheet).
    assetsInlineLimit: (file: string) => (/\.(woff2?|ttf|otf|eot)$/i.test(file) ? false : undefined),
  },
  server: { port: 5173, strictPort: true },
  test: {
    environment: 'jsdom',
    // Loading a page's modules or deriving a key takes seconds on a busy two-core machine; a test
    // that hangs still fails, after this long.
    testTimeout: 30_000,
    hookTimeout: 30_000,
    // Gives vi.waitFor and vi.waitUntil a cap of seconds in place of Vitest's one second.
    setupFiles: ['src/test-setup.ts'],
    // At least three files at a time, also on two cores (the default would be one): a file spends
    // much of its time setting up its document and loading modules, and on a shared machine more
    // runnable work gets a larger share of the cores.
    maxWorkers: Math.max(3, availableParallelism() - 1),
    // Files run in worker threads, which set up and load their modules in less time than child
    // processes (the whole suite on two quiet cores: 2:20 against 3:04).
    projects: [
      { extends: true, test: { name: 'threads', pool: 'threads', include: testFiles, exclude: [...configDefaults.exclude, ...zoneFiles] } },
      { extends: true, test: { name: 'zones', pool: 'forks', include: zoneFiles } },
    ],
  },
})
