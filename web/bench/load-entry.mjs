// The bench modules of one entry file, bundled once by Vite for Node (production build, one chunk)
// and imported from a temporary file.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'
import { build } from 'vite'

const web = resolve(fileURLToPath(new URL('..', import.meta.url)))

/** `entry` is a path under web/bench (e.g. "fit-entry.ts"). */
export async function loadEntry(entry) {
  const name = entry.replace(/\.[^.]+$/, '')
  const out = await build({
    configFile: resolve(web, 'vite.config.ts'),
    root: web,
    logLevel: 'warn',
    define: { 'process.env.NODE_ENV': '"production"' },
    build: {
      write: false,
      minify: false,
      emptyOutDir: false,
      lib: { entry: resolve(web, 'bench', entry), formats: ['es'], fileName: name },
      rollupOptions: { output: { codeSplitting: false } },
    },
  })
  const chunk = (Array.isArray(out) ? out : [out]).flatMap((o) => o.output).find((o) => o.type === 'chunk')
  const dir = mkdtempSync(join(tmpdir(), 'qv-bench-'))
  const file = join(dir, `${name}.mjs`)
  writeFileSync(file, chunk.code)
  try {
    return await import(pathToFileURL(file).href)
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
}
