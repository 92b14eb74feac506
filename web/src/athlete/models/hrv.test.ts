// @vitest-environment node
import { describe, expect, it } from 'vitest'
import { hrvBaseline, hrvLevel, hrvSeries, lnRmssdCv, restingHrSeries, timeDomainStats } from './hrv'
import { assessReadiness, READINESS_METHOD_LABELS, readinessFromTsb } from './readiness'

const DAY = '2025-03-08'
const week = (values = [40, 42, 44, 46, 48, 50, 52], extra: object[] = []) =>
  values.map((rmssd, i) => ({ id: `2025-03-0${i + 1}`, rmssd, meanHr: 50 + i, ...(extra[i] ?? {}) }))
const today = (rmssd: number, confidence = 0.9) => ({ id: DAY, rmssd, confidence })

describe('hrvBaseline', () => {
  it('the seven days before the day, z and level', () => {
    const recs = [{ id: '2025-02-28', rmssd: 500 }, ...week()]
    const b = hrvBaseline([...recs, today(44)], DAY)
    expect(b).toMatchObject({ n: 7, mean: 46, sigma: 4, sigmaEff: 4, state: 'ready', hrvZ: -0.5, usableForModulation: true })
    expect(b.todayEntry).toEqual(today(44))
    expect(hrvLevel(b.hrvZ, b.state)).toEqual({ level: 'green', label: 'Pronto' })
    expect(hrvLevel(hrvBaseline([...recs, today(42)], DAY).hrvZ, 'ready')).toEqual({ level: 'amber', label: 'Cautela' })
    expect(hrvLevel(hrvBaseline([...recs, today(41.9)], DAY).hrvZ, 'ready')).toEqual({ level: 'red', label: 'Affaticato' })
  })

  it('six records are still building, with no z', () => {
    const b = hrvBaseline([...week().slice(1), today(44)], DAY)
    expect(b.state).toBe('building')
    expect(b.n).toBe(6)
    expect('hrvZ' in b).toBe(false)
    expect(b.usableForModulation).toBe(false)
    expect(hrvLevel(undefined, 'ready')).toEqual({ level: 'building', label: 'Baseline in costruzione' })
  })

  it.each([
    [0.69, 46.6667],
    [0.7, 46],
  ])('a record with confidence %s moves the mean to %s', (confidence, mean) => {
    expect(hrvBaseline(week(undefined, [{ confidence }]), DAY).mean).toBeCloseTo(mean, 4)
  })

  it('no variation, or a doubtful today, is not usable for modulation', () => {
    const flat = hrvBaseline([...week(Array(7).fill(50)), today(50)], DAY)
    expect(flat).toMatchObject({ sigma: 0, sigmaEff: 2.5, usableForModulation: false, hrvZ: 0 })
    expect(hrvBaseline([...week(), today(44, 0.4)], DAY)).toMatchObject({ confidence: 0.4, usableForModulation: false })
  })

  it('no records, junk and a bad day give the empty baseline', () => {
    const empty = { n: 0, mean: 0, sigma: 0, sigmaEff: 0, state: 'building', todayEntry: undefined, usableForModulation: false }
    expect(hrvBaseline([], DAY)).toEqual(empty)
    expect(hrvBaseline([{ id: 3, rmssd: 4 }, null, { id: '2025-03-07', rmssd: 'x' }], DAY)).toEqual(empty)
    expect(hrvBaseline(week(), 'nope')).toEqual(empty)
  })
})

describe('time domain and series', () => {
  it('statistics of two intervals', () => {
    const s = timeDomainStats([800, 900])
    expect(s).toMatchObject({ meanRR: 850, rmssd: 100, pnn50: 100, sdnn: 50 })
    expect(s?.meanHr).toBeCloseTo(70.588, 3)
    expect(s?.lnRmssd).toBeCloseTo(Math.log(100), 9)
    expect(timeDomainStats([800])).toBeNull()
    expect(timeDomainStats([800, -1, 'x', 0])).toBeNull()
    expect(timeDomainStats([800, 800])?.lnRmssd).toBeNull()
  })

  it('ln RMSSD variation includes the day itself', () => {
    expect(lnRmssdCv([{ id: '2025-03-07', rmssd: Math.E }, { id: DAY, rmssd: Math.E ** 3 }], DAY)).toBeCloseTo(50, 9)
    expect(lnRmssdCv([{ id: '2025-02-28', rmssd: Math.E }, { id: DAY, rmssd: Math.E ** 3 }], DAY)).toBeNull()
    expect(lnRmssdCv([{ id: '2025-03-07', rmssd: 1 }, { id: DAY, rmssd: 1 }], DAY)).toBe(0)
  })

  it('day series sorted by day', () => {
    const recs = [{ id: '2025-03-02', rmssd: 0, meanHr: 'x' }, { id: '2025-03-01', rmssd: 40, meanHr: 55 }, { id: '2025-03-03', meanHr: 52 }]
    expect(hrvSeries(recs)).toEqual([
      { day: '2025-03-01', rmssd: 40, lnRmssd: Math.log(40), meanHr: 55 },
      { day: '2025-03-02', rmssd: 0, lnRmssd: null, meanHr: null },
    ])
    expect(restingHrSeries(recs)).toEqual([
      { day: '2025-03-01', meanHr: 55 },
      { day: '2025-03-03', meanHr: 52 },
    ])
  })
})

describe('readiness', () => {
  it.each<[unknown, string, string]>([
    [-10, 'green', 'Pronto'],
    [-20, 'amber', 'Cautela'],
    [-20.5, 'red', 'Affaticato'],
    [NaN, 'unknown', '–'],
  ])('TSB %s is %s', (tsb, level, label) => {
    expect(readinessFromTsb(tsb)).toEqual({ level, label, tsb: Number.isNaN(tsb) ? null : tsb })
  })

  const pmc = (...pts: [string, number][]) => pts.map(([day, tsb]) => ({ day, load: 0, ctl: 0, atl: 0, tsb }))

  it('chooses the method by the data the athlete has', () => {
    const ready = [...week(), today(44)]
    expect(assessReadiness({ hrv: ready, pmcCardio: pmc([DAY, -30]), todayIso: DAY })).toEqual({
      method: 'hrv',
      level: 'green',
      label: 'Pronto',
      hrvZ: -0.5,
      tsb: null,
    })
    const building = week().slice(2)
    const combinedLater = pmc(['2025-03-09', -5])
    expect(
      assessReadiness({ hrv: building, hasStrength: true, pmcCombined: combinedLater, pmcCardio: pmc(['2025-03-07', -15]), todayIso: DAY }),
    ).toEqual({ method: 'tsb_cardio', level: 'amber', label: 'Cautela', hrvZ: null, tsb: -15 })
    expect(
      assessReadiness({ hasStrength: true, pmcCombined: pmc(['2025-03-08', -25], ['2025-03-01', 0]), todayIso: DAY }),
    ).toEqual({ method: 'tsb_strength', level: 'red', label: 'Affaticato', hrvZ: null, tsb: -25 })
    expect(assessReadiness({})).toEqual({ method: 'tsb_cardio', level: 'unknown', label: '–', hrvZ: null, tsb: null })
    expect(assessReadiness(null).method).toBe('tsb_cardio')
    expect(READINESS_METHOD_LABELS.tsb_cardio).toBe('carico/forma TSB (solo cardio, senza HRV né forza)')
  })
})
