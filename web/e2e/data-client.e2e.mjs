// The document-store client against the real core: the shared repository suite (the cases that
// also run under Vitest on IndexedDB and on the in-memory core) is bundled with the store handle
// and run in a page whose shell is the test bridge, so every handle call is one `db_*` command of
// the core. All cases run on one core; each starts from stores emptied through the handle.
import assert from 'node:assert/strict'
import { test } from './harness.mjs'
import { suitePassesOnCore } from './store-suite.mjs'

test('every case of the repository suite passes on the core', async ({ page }) => {
  await suitePassesOnCore(page, { module: '@/db/testing/repositorySuite', name: 'repositorySuite', min: 8 })
  // What the last case left behind is cleared the same way: clearStores itself on the core.
  const left = await page.evaluate(async () => {
    const { openDb, clearStores } = window.__qvStoreSuite
    const db = await openDb()
    await clearStores(db)
    const left = {}
    for (const store of ['athletes', 'entries', 'sections', 'analyses', 'imports', 'meta', 'setLogs', 'exerciseMap']) {
      left[store] = (await db.getAll(store)).length
    }
    return left
  })
  assert.deepEqual(Object.values(left), [0, 0, 0, 0, 0, 0, 0, 0], JSON.stringify(left))
})
