// @vitest-environment node
// Every class that a template names, in a class attribute or a class binding, has a rule in the
// stylesheet the app ships: main.css through Tailwind with the project's configuration, and the
// components' own <style> blocks. A class without a rule draws nothing (a switch of 0x0 px); the few
// classes that are only hooks for scripts or for other selectors are listed below.
import { readFileSync, readdirSync } from 'node:fs'
import { join, relative } from 'node:path'
import autoprefixer from 'autoprefixer'
import postcss from 'postcss'
import tailwindcss from 'tailwindcss'
import { describe, expect, it } from 'vitest'

const web = join(__dirname, '..', '..')
const src = join(web, 'src')

/** Classes with no rule of their own on purpose. */
const HOOKS = new Set([
  'group', // Tailwind's marker for group-hover: and the like
  'peer', // Tailwind's marker for peer-checked: and the like
  'drag-handle', // SortableJS handles of the plan editors
  'block-handle',
  'ex-handle',
  'confirm-layer', // the confirmation layer's name
])

function vueFiles(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const path = join(dir, e.name)
    if (e.isDirectory()) return e.name === 'gallery' ? [] : vueFiles(path)
    return e.name.endsWith('.vue') ? [path] : []
  })
}

/** The template of a single-file component (the outermost <template> element). */
function template(source: string): string {
  const start = source.indexOf('<template')
  const end = source.lastIndexOf('</template>')
  return start < 0 || end < 0 ? '' : source.slice(start, end)
}

/**
 * The class names a template writes out: every word of a static class attribute, and in a bound
 * class every word of a quoted text and every plain key of an object. Words built at run time
 * (template literals with ${}) are left out.
 */
export function templateClasses(markup: string): string[] {
  const out: string[] = []
  const words = (text: string) => out.push(...text.split(/\s+/).filter((w) => w && !/[${}]/.test(w)))
  for (const m of markup.matchAll(/(?<![:\w-])class="([^"]*)"/g)) words(m[1])
  for (const m of markup.matchAll(/(?::class|v-bind:class)="([^"]*)"/g)) {
    const expression = m[1]
    // A text compared with something is a value, not a class: `tab === 'risk' ? 'a' : 'b'`.
    const texts = expression.replace(/[=!]==?\s*('[^']*'|`[^`]*`)|('[^']*'|`[^`]*`)\s*[=!]==?/g, '')
    for (const q of texts.matchAll(/'([^']*)'|`([^`]*)`/g)) words(q[1] ?? q[2])
    for (const k of expression.matchAll(/[{,]\s*([A-Za-z_][\w-]*)\s*:/g)) out.push(k[1])
  }
  return out
}

/** The class names that some selector of the CSS text names. */
export function cssClasses(css: string): Set<string> {
  const names = new Set<string>()
  const withoutBodies = css.replace(/\{[^{}]*\}/g, '{}')
  const escape = /\\([0-9a-fA-F]{1,6}) ?|\\(.)/g
  for (const m of withoutBodies.matchAll(/\.((?:\\[0-9a-fA-F]{1,6} ?|\\.|[\w-])+)/g)) {
    names.add(m[1].replace(escape, (_, hex: string | undefined, ch: string) => (hex ? String.fromCodePoint(parseInt(hex, 16)) : ch)))
  }
  return names
}

async function shippedCss(files: string[]): Promise<string> {
  const main = readFileSync(join(src, 'styles', 'main.css'), 'utf8').replace(/^@import .*$/m, '')
  // The project's configuration file; its content paths are relative to the web folder, where the
  // tests run.
  const built = await postcss([tailwindcss(join(web, 'tailwind.config.ts')), autoprefixer]).process(main, { from: join(src, 'styles', 'main.css') })
  const own = files.map((f) => [...readFileSync(f, 'utf8').matchAll(/<style[^>]*>([\s\S]*?)<\/style>/g)].map((m) => m[1]).join('\n'))
  return [built.css, ...own].join('\n')
}

describe('stylesheet', () => {
  it('reads classes from attributes and bindings, and class names from escaped selectors', () => {
    expect(
      templateClasses(`<div class="a b-2" :class="[on ? 'c xl:d' : '', { e: x, 'f g': y }, \`h-\${n}\`]" :data-class="z" />`),
    ).toEqual(['a', 'b-2', 'c', 'xl:d', 'f g', 'e'].flatMap((w) => w.split(' ')))
    expect(templateClasses(`<p :class="tab === 'risk' ? 'x' : 'y'" /><p :class="{ z: 'new' !== mode }" />`)).toEqual(['x', 'y', 'z'])
    expect([...cssClasses('.a,.xl\\:d:hover>.\\!p-0{color:red}@media (x){.w-\\[3\\.5rem\\]{width:1px}.\\32xl\\:p-\\[0\\2c 1\\]{}}')]).toEqual([
      'a',
      'xl:d',
      '!p-0',
      'w-[3.5rem]',
      '2xl:p-[0,1]',
    ])
  })

  it('has a rule for every class a template names', { timeout: 60_000 }, async () => {
    const files = vueFiles(src)
    const known = cssClasses(await shippedCss(files))
    const missing: string[] = []
    for (const file of files) {
      for (const name of new Set(templateClasses(template(readFileSync(file, 'utf8'))))) {
        if (!known.has(name) && !HOOKS.has(name)) missing.push(`${relative(web, file)}: ${name}`)
      }
    }
    expect(missing).toEqual([])
  })
})
