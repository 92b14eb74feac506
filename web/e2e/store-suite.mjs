// A store suite shared with Vitest (the cases `{ name, run }` of `suite(open)`, that also run on
// IndexedDB and on the in-memory core) bundled with the store handle and run in a page whose shell
// is the test bridge, so every handle call is one `db_*` command of the core.
import assert from 'node:assert/strict'
import { pageBundle } from './bundle.mjs'

/**
 * Runs every case of the suite exported as `name` by `module` in the page, all on one core, each
 * starting from stores emptied through the handle, and asserts that there were at least `min`
 * cases and that none failed. The page keeps window.__qvStoreSuite (openDb, isDesktop, clearStores).
 */
export async function suitePassesOnCore(page, { module, name, min }) {
  // Evaluated through the debugging protocol, so the page's script policy does not apply.
  await page.evaluate(
    await pageBundle(
      `export { openDb, isDesktop } from '@/db'\nexport { clearStores } from '@/db/testing/repositorySuite'\nexport { ${name} as suite } from '${module}'\n`,
      '__qvStoreSuite',
    ),
  )
  const results = await page.evaluate(async () => {
    const { openDb, isDesktop, clearStores, suite } = window.__qvStoreSuite
    if (window.__QV_FORCE_SQLITE__ !== true || !isDesktop()) throw new Error('the page is not on the desktop back end')
    const open = async (limits) => {
      const db = await openDb(limits)
      await clearStores(db)
      return db
    }
    const out = []
    for (const c of suite(open)) {
      try {
        await c.run()
        out.push({ name: c.name, error: null })
      } catch (e) {
        out.push({ name: c.name, error: e && e.message !== undefined ? String(e.message) : JSON.stringify(e) })
      }
    }
    return out
  })
  assert.ok(results.length >= min, `${results.length} cases`)
  const failed = results.filter((c) => c.error !== null)
  assert.deepEqual(
    failed.map((c) => `${c.name}: ${c.error}`),
    [],
    `${failed.length} of ${results.length} cases failed`,
  )
}
