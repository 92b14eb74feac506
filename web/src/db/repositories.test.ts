// @vitest-environment node
import 'fake-indexeddb/auto'
import { IDBFactory } from 'fake-indexeddb'
import { afterEach, beforeEach, describe, it } from 'vitest'
import { openDb } from './index'
import { MemoryCore } from './testing/memoryCore'
import { repositorySuite } from './testing/repositorySuite'

const g = globalThis as Record<string, unknown>

afterEach(() => {
  delete g.__QV_FORCE_SQLITE__
  delete g.__QV_INVOKE__
  delete g.__QV_INVOKE_TEXT__
})

describe('repositories on IndexedDB', () => {
  beforeEach(() => {
    globalThis.indexedDB = new IDBFactory()
    g.__QV_FORCE_SQLITE__ = false
  })
  for (const c of repositorySuite(openDb)) it(c.name, c.run)
})

describe('repositories on the desktop adapter', () => {
  beforeEach(() => {
    g.__QV_FORCE_SQLITE__ = true
    g.__QV_INVOKE__ = new MemoryCore().invoke
  })
  for (const c of repositorySuite(openDb)) it(c.name, c.run)
})

// Every list read gathered from pieces of one item each: the cases hold whatever the pieces.
describe('repositories on the desktop adapter, lists read in pieces', () => {
  beforeEach(() => {
    g.__QV_FORCE_SQLITE__ = true
    g.__QV_INVOKE__ = new MemoryCore(1).invoke
  })
  for (const c of repositorySuite(openDb)) it(c.name, c.run)
})

// The shell's text road: arguments written and answers read a part at a time.
describe('repositories on the desktop adapter, through the text road', () => {
  beforeEach(() => {
    const core = new MemoryCore(1)
    g.__QV_FORCE_SQLITE__ = true
    g.__QV_INVOKE__ = core.invoke
    g.__QV_INVOKE_TEXT__ = core.invokeText
  })
  for (const c of repositorySuite(openDb)) it(c.name, c.run)
})
