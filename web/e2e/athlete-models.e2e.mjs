// The strength store functions against the real core: the suite that also runs under Vitest on
// IndexedDB and on the in-memory core, bundled with the store handle and run in a page whose shell
// is the test bridge, so every handle call is one `db_*` command of the core. Among its cases:
// two overlapping saves of one session leave exactly the later rows.
import { test } from './harness.mjs'
import { suitePassesOnCore } from './store-suite.mjs'

test('every case of the strength store suite passes on the core', async ({ page }) => {
  await suitePassesOnCore(page, { module: '@/athlete/models/testing/strengthStoreSuite', name: 'strengthStoreSuite', min: 7 })
})
