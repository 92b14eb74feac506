// The strength store functions against the real core: the suite that also runs under Vitest on
// IndexedDB and on the in-memory core, bundled with the store handle and run in a page whose shell
// is the test bridge, so every handle call is one `db_*` command of the core. Among its cases:
// two overlapping saves of one session leave exactly the later rows.
import assert from 'node:assert/strict'
import { pageBundle } from './bundle.mjs'
import { test } from './harness.mjs'

const suiteBundle = () =>
  pageBundle(
    "export { openDb, isDesktop } from '@/db'\nexport { clearStores } from '@/db/testing/repositorySuite'\nexport { strengthStoreSuite } from '@/athlete/models/testing/strengthStoreSuite'\n",
    '__qvStrengthSuite',
  )

test('every case of the strength store suite passes on the core', async ({ page }) => {
  await page.evaluate(await suiteBundle())
  const results = await page.evaluate(async () => {
    const { openDb, isDesktop, clearStores, strengthStoreSuite } = window.__qvStrengthSuite
    if (window.__QV_FORCE_SQLITE__ !== true || !isDesktop()) throw new Error('the page is not on the desktop back end')
    const open = async () => {
      const db = await openDb()
      await clearStores(db)
      return db
    }
    const out = []
    for (const c of strengthStoreSuite(open)) {
      try {
        await c.run()
        out.push({ name: c.name, error: null })
      } catch (e) {
        out.push({ name: c.name, error: e && e.message !== undefined ? String(e.message) : JSON.stringify(e) })
      }
    }
    return out
  })
  assert.ok(results.length >= 7, `${results.length} cases`)
  const failed = results.filter((c) => c.error !== null)
  assert.deepEqual(
    failed.map((c) => `${c.name}: ${c.error}`),
    [],
    `${failed.length} of ${results.length} cases failed`,
  )
})
