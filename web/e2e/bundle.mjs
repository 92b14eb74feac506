// Modules of the web UI bundled on their own for a test page: one classic script, built in memory
// with the project's Vite configuration (the `@/` alias and the compile-time flags), that sets a
// global to the entry's exports.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { build } from 'vite'

const web = resolve(fileURLToPath(new URL('..', import.meta.url)))

/**
 * The script of an entry module whose text is `source` (TypeScript, `@/` paths allowed), ending
 * with `window[name]` set to its exports.
 */
export async function pageBundle(source, name) {
  const dir = mkdtempSync(join(tmpdir(), 'qv-bundle-'))
  const entry = join(dir, 'entry.ts')
  writeFileSync(entry, source)
  try {
    const out = await build({
      configFile: resolve(web, 'vite.config.ts'),
      root: web,
      logLevel: 'warn',
      define: { 'process.env.NODE_ENV': '"production"' },
      build: {
        write: false,
        minify: false,
        emptyOutDir: false,
        lib: { entry, formats: ['iife'], name },
        rollupOptions: { output: { exports: 'named', codeSplitting: false } },
      },
    })
    const chunk = (Array.isArray(out) ? out : [out]).flatMap((o) => o.output).find((o) => o.type === 'chunk')
    if (!chunk) throw new Error(`no script built for ${name}`)
    return `${chunk.code}\nwindow.${name} = ${name};\n`
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
}
