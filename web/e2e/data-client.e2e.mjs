// The document-store client against the real core: the shared repository suite (the cases that
// also run under Vitest on IndexedDB and on the in-memory core) is bundled with the store handle
// and run in a page whose shell is the test bridge, so every handle call is one `db_*` command of
// the core. All cases run on one core; each starts from stores emptied through the handle.
import assert from 'node:assert/strict'
import { pageBundle } from './bundle.mjs'
import { test } from './harness.mjs'

/** The suite and the handle as one classic script that sets window.__qvRepositorySuite. */
const suiteBundle = () =>
  pageBundle(
    "export { openDb, isDesktop } from '@/db'\nexport { repositorySuite, clearStores } from '@/db/testing/repositorySuite'\n",
    '__qvRepositorySuite',
  )

test('every case of the repository suite passes on the core', async ({ page }) => {
  // Evaluated through the debugging protocol, so the page's script policy does not apply.
  await page.evaluate(await suiteBundle())
  const results = await page.evaluate(async () => {
    const { openDb, isDesktop, repositorySuite, clearStores } = window.__qvRepositorySuite
    if (window.__QV_FORCE_SQLITE__ !== true || !isDesktop()) throw new Error('the page is not on the desktop back end')
    const open = async () => {
      const db = await openDb()
      await clearStores(db)
      return db
    }
    const out = []
    for (const c of repositorySuite(open)) {
      try {
        await c.run()
        out.push({ name: c.name, error: null })
      } catch (e) {
        out.push({ name: c.name, error: e && e.message !== undefined ? String(e.message) : JSON.stringify(e) })
      }
    }
    // What the last case left behind is cleared the same way: clearStores itself on the core.
    const db = await open()
    const left = {}
    for (const store of ['athletes', 'entries', 'sections', 'analyses', 'imports', 'meta', 'setLogs', 'exerciseMap']) {
      left[store] = (await db.getAll(store)).length
    }
    return { cases: out, left }
  })
  assert.ok(results.cases.length >= 8, `${results.cases.length} cases`)
  const failed = results.cases.filter((c) => c.error !== null)
  assert.deepEqual(
    failed.map((c) => `${c.name}: ${c.error}`),
    [],
    `${failed.length} of ${results.cases.length} cases failed`,
  )
  assert.deepEqual(Object.values(results.left), [0, 0, 0, 0, 0, 0, 0, 0], JSON.stringify(results.left))
})
