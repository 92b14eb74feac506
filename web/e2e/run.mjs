// Runs every web/e2e/*.e2e.mjs against the built UI in headless Chromium and build/qv-ipc-bridge.
// Exit status 0 when every test passed.
//
//   node web/e2e/run.mjs [filter]     (BUILD=<dir> for another build directory)
import { existsSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import { pathToFileURL } from 'node:url'
import { chromium } from 'playwright-core'
import { buildDir, chromiumFlags, root, shellReplacement, startBridge, takeRegistered } from './harness.mjs'

const filter = process.argv[2] || ''
const here = join(root, 'web', 'e2e')

if (!existsSync(join(buildDir, 'qv-ipc-bridge'))) {
  console.error(`e2e: ${join(buildDir, 'qv-ipc-bridge')} is missing (make build)`)
  process.exit(1)
}

const suites = []
for (const file of readdirSync(here).filter((f) => f.endsWith('.e2e.mjs')).sort()) {
  await import(pathToFileURL(join(here, file)).href)
  for (const t of takeRegistered()) suites.push({ file, ...t })
}
const selected = suites.filter((t) => `${t.file} ${t.name}`.includes(filter))

const bridge = await startBridge()
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true, // with launch(), Chromium gets --headless and a fresh --user-data-dir
  args: chromiumFlags.filter((f) => f !== '--headless'),
})

let failed = 0
try {
  for (const t of selected) {
    const context = await browser.newContext()
    await context.addInitScript(shellReplacement)
    const pageErrors = []
    const open = async (path = '/') => {
      const page = await context.newPage()
      page.on('pageerror', (e) => pageErrors.push(String(e)))
      await page.goto(bridge.url + path, { waitUntil: 'load' })
      return page
    }
    const page = await open('/')
    const started = Date.now()
    try {
      await t.fn({ page, context, bridge, open, pageErrors })
      console.log(`ok   ${t.file}: ${t.name} (${Date.now() - started} ms)`)
    } catch (e) {
      failed++
      console.error(`FAIL ${t.file}: ${t.name}\n     ${(e && e.stack) || e}`)
      if (pageErrors.length) console.error(`     page errors: ${pageErrors.join(' | ')}`)
    } finally {
      await context.close()
    }
  }
} finally {
  await browser.close()
  await bridge.stop()
}

console.log(`e2e: ${selected.length - failed} passed, ${failed} failed`)
process.exit(failed === 0 && selected.length > 0 ? 0 : 1)
