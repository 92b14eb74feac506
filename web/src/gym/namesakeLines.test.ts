import { flushPromises } from '@vue/test-utils'
import { effectScope, shallowRef } from 'vue'
import { beforeEach, describe, expect, it } from 'vitest'
import { crmFailure, italian, recordCrm } from './members/testing/record'
import type { NamedMember } from './memberName'
import { useNamesakeLines } from './namesakeLines'

// `n` members of `per` per name: "Rossi <k>" for k = id / per, each with its own phone.
function gym(n: number, per: number): NamedMember[] {
  return Array.from({ length: n }, (_, i) => ({ id: i + 1, name: `Rossi ${Math.floor(i / per)}` }))
}

const phoneOf = (id: number) => `333 ${String(id).padStart(7, '0')}`

function lines(list: () => readonly NamedMember[]) {
  const scope = effectScope()
  const out = scope.run(() => useNamesakeLines(list))!
  return { ...out, stop: () => scope.stop() }
}

describe('useNamesakeLines', () => {
  beforeEach(() => italian())

  it('reads the lines of a whole list in one call, then only the namesakes a change adds', async () => {
    const rec = recordCrm({
      crm_members_apart: (args) => (args.ids as number[]).filter((id) => id <= 5000).map((id) => ({ id, phone: phoneOf(id), birthDate: null })),
    })
    // 2,000 passes of members ten to a name, one of them alone with its name.
    const list = shallowRef([...gym(2000, 10), { id: 9001, name: 'Bianchi Anna' }])
    const n = lines(() => list.value)
    await flushPromises()
    expect(rec.of('crm_members_apart')).toHaveLength(1)
    expect(rec.of('crm_members_apart')[0].ids).toHaveLength(2000)
    expect(n.lineOf(1)).toBe(phoneOf(1))
    expect(n.lineOf(2000)).toBe(phoneOf(2000))
    expect(n.has(9001)).toBe(false)
    expect(n.lineOf(9001)).toBeNull()

    // A pass of a member already shown, and one of a new namesake: only the new one is read.
    list.value = [...list.value, { id: 3, name: 'Rossi 0' }, { id: 2001, name: 'Rossi 0' }]
    await flushPromises()
    expect(rec.of('crm_members_apart').map((a) => a.ids)).toEqual([expect.any(Array), [2001]])
    expect(n.lineOf(2001)).toBe(phoneOf(2001))

    // A member nobody holds any more gets no line, and is not asked for again.
    list.value = [...list.value, { id: 7000, name: 'Rossi 0' }]
    await flushPromises()
    list.value = [...list.value, { id: 7000, name: 'Rossi 0' }]
    await flushPromises()
    expect(rec.of('crm_members_apart').map((a) => a.ids).slice(2)).toEqual([[7000]])
    expect(n.lineOf(7000)).toBeNull()
    n.stop()
  })

  it('a failed read is tried again with the next list, for what it had asked', async () => {
    let fail = true
    const rec = recordCrm({
      crm_members_apart: (args) => (fail ? crmFailure('db/locked') : (args.ids as number[]).map((id) => ({ id, phone: phoneOf(id) }))),
    })
    const list = shallowRef(gym(4, 2))
    const n = lines(() => list.value)
    await flushPromises()
    expect(n.lineOf(1)).toBeNull()
    fail = false
    list.value = [...gym(4, 2), { id: 5, name: 'Rossi 9' }, { id: 6, name: 'Rossi 9' }]
    await flushPromises()
    expect(rec.of('crm_members_apart').map((a) => [...(a.ids as number[])].sort())).toEqual([
      [1, 2, 3, 4],
      [1, 2, 3, 4, 5, 6],
    ])
    expect([1, 2, 3, 4, 5, 6].map((id) => n.lineOf(id))).toEqual([1, 2, 3, 4, 5, 6].map(phoneOf))
    n.stop()
  })
})
