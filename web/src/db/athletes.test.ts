// @vitest-environment node
import { describe, expect, it } from 'vitest'
import { ATHLETE_COLORS, newAthleteRecord, setPendingImport, takePendingImport } from './index'

describe('newAthleteRecord', () => {
  it('derives seed, name and colour from the vaultId', () => {
    const a = newAthleteRecord('a', {})
    expect(a).toEqual({
      vaultId: 'a',
      displayName: 'a',
      color: '#fbbf24',
      avatarSeed: 314,
      createdAt: expect.stringMatching(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/),
      lastImportAt: null,
      notes: '',
      archived: false,
      anchors: {},
    })
  })

  it('names a long vaultId after its first 12 characters; the seed wraps at 2^32', () => {
    const vaultId = 'Xk3pQ9wLm2Zt7Rb4Nc8Vd1'
    expect(vaultId).toHaveLength(22)
    let seed = 7n
    for (const ch of vaultId) seed = (seed * 31n + BigInt(ch.charCodeAt(0))) % 2n ** 32n
    const rec = newAthleteRecord(vaultId, { displayName: '' })
    expect(rec.displayName).toBe('Xk3pQ9wLm2Zt')
    expect(rec.avatarSeed).toBe(Number(seed))
    expect(rec.color).toBe(ATHLETE_COLORS[Number(seed % 7n)])
  })

  it('counts a character outside the BMP once, by its first code unit', () => {
    // 7*31 + 0xd83d, then *31 + 'x'
    expect(newAthleteRecord('\u{1F600}x').avatarSeed).toBe(((7 * 31 + 0xd83d) * 31 + 120) % 2 ** 32)
  })

  it('keeps a given name and colour', () => {
    const rec = newAthleteRecord('v', { displayName: 'Ada', color: '#123456' })
    expect([rec.displayName, rec.color]).toEqual(['Ada', '#123456'])
  })
})

describe('pending import slot', () => {
  it('holds the latest file until taken, then is empty', () => {
    const first = new File(['1'], 'a.qvbackup')
    const second = new File(['2'], 'b.qvbackup')
    setPendingImport(first)
    setPendingImport(second, 'v1')
    expect(takePendingImport()).toEqual({ file: second, vaultId: 'v1' })
    expect(takePendingImport()).toEqual({ file: null, vaultId: null })
  })
})
