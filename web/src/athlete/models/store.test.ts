// @vitest-environment node
import { afterEach, describe, it } from 'vitest'
import { BACKENDS, resetBackendGlobals } from '@/vault/testing/backends'
import { strengthStoreSuite } from './testing/strengthStoreSuite'

afterEach(resetBackendGlobals)

for (const backend of BACKENDS) {
  describe(`strength store functions on ${backend.name}`, () => {
    for (const c of strengthStoreSuite(() => backend.open())) it(c.name, c.run)
  })
}
