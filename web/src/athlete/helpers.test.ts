// @vitest-environment node
import { describe, expect, it } from 'vitest'
import { anchorValues, estimateAnchors, resolveAnchors } from './anchors'
import { formatDuration, formatKm, formatNumber, formatPace, isoDay } from './format'
import { athleteProfile, cardioProfile, hasProfile, toNum } from './profile'
import { sportColor, sportStyle } from './sport'

describe('athlete format', () => {
  it.each([
    [formatDuration, 3599.6, '1:00:00'],
    [formatDuration, 59, '0:59'],
    [formatDuration, 3725, '1:02:05'],
    [formatDuration, -1, '–'],
    [formatDuration, Number.NaN, '–'],
    [formatPace, 299.6, '5:00/km'],
    [formatPace, 0, '–'],
    [formatKm, 0, '0.00 km'],
    [formatKm, 12345, '12.35 km'],
    [formatKm, Infinity, '–'],
  ] as const)('%o(%o) = %s', (fn, input, text) => {
    expect((fn as (v: unknown) => string)(input)).toBe(text)
  })

  it.each([
    [-148.64, 1, false, '\u2212148.6'],
    [-149.4, 0, false, '\u2212149'],
    [-4.5, 0, false, '\u22124'],
    [-0.04, 1, false, '0.0'],
    [-0, 0, true, '+0'],
    [0.125, 2, true, '+0.13'],
    [-8.8, undefined, false, '\u22128.8'],
    [-0.0000001, undefined, false, '\u22121e-7'],
    [Number.NaN, 1, false, '–'],
    ['-3', 0, false, '–'],
  ] as const)('formatNumber(%o, %o, plus %o) = %s: below zero only after U+2212', (v, digits, plus, text) => {
    expect(formatNumber(v, digits, plus)).toBe(text)
  })

  it('day key is the first ten characters of a text, no time-zone shift', () => {
    expect(isoDay('2026-03-01T23:30:00.000-05:00')).toBe('2026-03-01')
    expect(isoDay(1234)).toBe('')
  })
})

describe('profile', () => {
  it('converts numbers the one way', () => {
    expect([5, '7.5', '', null, undefined, 'x', Infinity, true, { toString: 1 }, [5]].map(toNum)).toEqual([5, 7.5, null, null, null, null, null, 1, null, null])
  })

  it('falls back from a non-object app settings value to strength, keeps an opted-in nickname only', () => {
    const settings = [
      { key: 'misc:app_settings', value: 'broken' },
      { key: 'strength', value: { weight: '72', height: 180, age: 30, sex: ' m ', community: { optedIn: false, nickname: 'Hidden' } } },
      { key: 'cardio', value: { weight: 90, community: { optedIn: true, nickname: '  ' } } },
      { key: 'other', value: { community: { optedIn: true, nickname: ' Ace ' } } },
    ]
    expect(athleteProfile(settings)).toEqual({ nickname: 'Ace', weightKg: 72, heightCm: 180, age: 30, sex: 'M' })
    expect(athleteProfile([]).nickname).toBeNull()
    expect(hasProfile(athleteProfile([]))).toBe(false)
    expect(hasProfile(athleteProfile([{ key: 'x', value: { age: null, sex: 'f' } }]))).toBe(true)
  })

  it('load profile: age from cardio only, sex from app settings kept as written', () => {
    const p = cardioProfile([
      { key: 'misc:app_settings', value: { sex: 'f', age: 40 } },
      { key: 'cardio', value: { hrMaxOverride: '185', level: 'advanced', thresholdPaceSec: '' } },
    ])
    expect(p).toEqual({ hrMaxOverride: 185, hrRestOverride: null, age: null, level: 'advanced', thresholdPaceSec: null, sex: 'f' })
    expect(cardioProfile([{ key: 'cardio', value: { sex: 'F', age: 33 } }])).toMatchObject({ sex: 'F', age: 33 })
  })
})

describe('anchors', () => {
  const run = (seconds: number, extra: Record<string, unknown> = {}) => ({
    kind: 'cardio',
    payload: {
      sport: 'run',
      samples: Array.from({ length: seconds / 60 + 1 }, (_, i) => ({ t: i * 60, dM: i * 240, hr: 160 })),
      ...extra,
    },
  })

  it('threshold pace and LTHR from the fastest 20-minute window of a run', () => {
    expect(estimateAnchors([run(1800, { maxHr: 181 })])).toEqual({ hrMax: 181, hrRest: null, lthr: 160, thresholdPaceSec: 250 })
  })

  it('a run shorter than 20 minutes gives neither; other sports never give a pace', () => {
    expect(estimateAnchors([run(1140)])).toMatchObject({ lthr: null, thresholdPaceSec: null, hrMax: 160 })
    const bike = run(1800)
    bike.payload.sport = 'Run'
    expect(estimateAnchors([bike]).thresholdPaceSec).toBeNull()
    expect(estimateAnchors([])).toEqual({ hrMax: null, hrRest: null, lthr: null, thresholdPaceSec: null })
  })

  it('a manual anchor wins unless its value is null', () => {
    const resolved = resolveAnchors(
      { hrMax: 190, hrRest: null, lthr: 165, thresholdPaceSec: 250 },
      { hrMax: { value: 200, source: 'manual' }, lthr: { value: null, source: 'manual' }, thresholdPaceSec: { value: 240, source: 'auto' } },
    )
    expect(resolved).toEqual({
      hrMax: { value: 200, source: 'manual' },
      hrRest: { value: null, source: 'auto' },
      lthr: { value: 165, source: 'auto' },
      thresholdPaceSec: { value: 250, source: 'auto' },
    })
    expect(anchorValues({ hrMax: { value: 200, source: 'manual' } })).toEqual({ hrMax: 200, hrRest: null, lthr: null, thresholdPaceSec: null })
  })
})

describe('sport', () => {
  it.each([
    [{ kind: 'cardio', payload: { sport: 'Indoor Cycling', mode: 'live' } }, 'bike'],
    [{ kind: 'cardio', payload: { sport: 'Indoor Cycling', mode: 'treadmill' } }, 'cyclette'],
    [{ kind: 'strength', payload: { sport: 'bike', mode: 'live' } }, 'strength'],
    [{ kind: 'cardio', payload: { sport: 'Walk', mode: 'live' } }, 'walkLive'],
    [{ kind: 'cardio', payload: { sport: 'walking' } }, 'walkTread'],
    [{ kind: 'cardio', payload: {} }, 'runTread'],
    [{ kind: 'cardio', payload: { mode: 'live' } }, 'runLive'],
    [{ kind: 'fit', payload: {} }, 'other'],
    [null, 'other'],
  ] as const)('%j is %s', (entry, key) => {
    expect(sportStyle(entry).key).toBe(key)
  })

  it('gives the colour and classes of the class', () => {
    expect(sportColor({ kind: 'strength' })).toBe('#a78bfa')
    expect(sportStyle(null)).toMatchObject({ color: '#94a3b8', badge: 'bg-white/[.04] border-white/[.06]', icon: 'run' })
  })
})
