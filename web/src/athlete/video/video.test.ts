// The video-analysis helpers and page over the phone app's stored results (the tests write the
// sections themselves: the phone does the video work).
process.env.TZ = 'Europe/Rome'
import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory, createRouter } from 'vue-router'
import { putSection } from '@/db'
import { i18n, setLocale } from '@/i18n'
import { routes } from '@/router/routes'
import { BACKENDS, resetBackendGlobals } from '@/vault/testing/backends'
import VideoAnalysisView from '@/views/VideoAnalysisView.vue'
import {
  barPathPoints,
  formErrorCounts,
  formProgression,
  formSummaries,
  linearFit,
  loadVelocityPoints,
  normalizeFormSession,
  normalizeVbtAnalysis,
  oneRmTrend,
  repVelocities,
  velocityZone,
} from './analysis'

vi.mock('@/components/echarts', () => ({
  echarts: { init: () => ({ setOption() {}, resize() {}, dispose() {} }) },
}))

afterEach(() => {
  resetBackendGlobals()
  document.body.innerHTML = ''
  setLocale('en')
})

const vbt = (id: string, over: Record<string, unknown> = {}) => ({
  id,
  timestamp: Date.UTC(2025, 4, 10, 9),
  exercise: 'squat',
  loadKg: 100,
  avgMcv: 0.6,
  reps: [{ mcv: 0.61, peakVel: 1.1 }, { mcv: 0.58, peakVel: 1.25 }],
  ...over,
})

describe('VBT helpers', () => {
  it.each([
    [1.31, 'starting-strength'],
    [1.3, 'speed-strength'],
    [1.0, 'speed-strength'],
    [0.99, 'strength-speed'],
    [0.75, 'strength-speed'],
    [0.5, 'accelerative'],
    [0.49, 'max-strength'],
    [Number.NaN, 'unknown'],
    ['1', 'unknown'],
  ])('velocity %s is %s', (v, zone) => expect(velocityZone(v)).toBe(zone))

  it('fits the load-velocity line; one load or one point give none', () => {
    const fit = linearFit([{ loadKg: 60, avgMcv: 0.8 }, { loadKg: 100, avgMcv: 0.4 }])
    expect(fit?.slope).toBeCloseTo(-0.01, 12)
    expect(fit?.intercept).toBeCloseTo(1.4, 12)
    expect(linearFit([{ loadKg: 80, avgMcv: 0.8 }, { loadKg: 80, avgMcv: 0.5 }])).toBeNull()
    expect(linearFit([{ loadKg: 80, avgMcv: 0.8 }])).toBeNull()
    expect(linearFit(null)).toBeNull()
  })

  it('normalises an analysis: UTC day, peak of the reps, missing numbers as null, no id skipped', () => {
    // 00:30 in Rome on 2 June is 22:30 UTC on 1 June.
    const local = new Date(2025, 5, 2, 0, 30).getTime()
    expect(new Date(local).toISOString()).toBe('2025-06-01T22:30:00.000Z')
    expect(normalizeVbtAnalysis(vbt('a', { timestamp: local, loadKg: Number.NaN, exercise: undefined }))).toMatchObject({
      id: 'a',
      day: '2025-06-01',
      exercise: 'unknown',
      loadKg: null,
      peakVel: 1.25,
      est1RM: null,
    })
    expect(normalizeVbtAnalysis(vbt('b', { timestamp: 'x', reps: [{ peakVel: 'x' }] }))).toMatchObject({ day: '', peakVel: null })
    expect(normalizeVbtAnalysis({ id: '' })).toBeNull()
    expect(normalizeVbtAnalysis({ id: 3 })).toBeNull()
    expect(repVelocities(vbt('a'))).toEqual([
      { rep: 1, mcv: 0.61, peakVel: 1.1 },
      { rep: 2, mcv: 0.58, peakVel: 1.25 },
    ])
  })

  it('points, 1RM trend and bar path of one exercise', () => {
    const raws = [
      vbt('a', { timestamp: Date.UTC(2025, 4, 12), estimated1RM: { kg: 140.4 } }),
      vbt('b', { timestamp: Date.UTC(2025, 4, 2), loadKg: 80, avgMcv: 0.8, estimated1RM: { kg: 138 } }),
      vbt('c', { exercise: 'bench', estimated1RM: { kg: 90 } }),
      vbt('d', { avgMcv: null, estimated1RM: { kg: 'x' } }),
      { exercise: 'squat', loadKg: 1, avgMcv: 1 },
    ]
    expect(loadVelocityPoints(raws, 'squat')).toEqual([
      { loadKg: 100, avgMcv: 0.6 },
      { loadKg: 80, avgMcv: 0.8 },
    ])
    expect(oneRmTrend(raws, 'squat')).toEqual([
      { day: '2025-05-02', value: 138 },
      { day: '2025-05-12', value: 140.4 },
    ])
    expect(barPathPoints([[0, 0.2, 1.3], [0, -0.1, 0.5556], [0, 'x', 1], [0, 0.5], 'bad'])).toEqual([
      { x: 20, y: 100 },
      { x: 0, y: 55.6 },
    ])
  })
})

describe('form-check helpers', () => {
  const sessions = [
    { id: '1', endedAt: '2025-05-01T10:00:00Z', exercise: 'plank', formScore: 70, repCount: 0, holdSummary: { goodFormPct: 80 } },
    { id: '2', endedAt: '2025-05-03T10:00:00Z', exercise: 'squat', formScore: 90, repCount: 8 },
    { id: '3', endedAt: '2025-05-02T10:00:00Z', exercise: 'squat', formScore: 60, repCount: 10 },
    { id: '4', endedAt: '2025-05-04T10:00:00Z', exercise: 'squat', repCount: 5, reps: [{ errors: ['knees in', 'heels up'] }, { errors: ['knees in', 3] }] },
    { id: '', exercise: 'squat' },
  ]

  it('summaries per exercise, most sessions first', () => {
    expect(formSummaries(sessions)).toEqual([
      { exercise: 'squat', sessions: 3, avgFormScore: 75, bestFormScore: 90, totalReps: 23, lastDay: '2025-05-04' },
      { exercise: 'plank', sessions: 1, avgFormScore: 70, bestFormScore: 70, totalReps: 0, lastDay: '2025-05-01' },
    ])
  })

  it('errors, progression and normalised sessions', () => {
    expect(formErrorCounts(sessions[3])).toEqual({ 'knees in': 2, 'heels up': 1 })
    expect(formProgression(sessions, 'squat').map((p) => [p.day, p.formScore])).toEqual([
      ['2025-05-02', 60],
      ['2025-05-03', 90],
      ['2025-05-04', null],
    ])
    expect(normalizeFormSession(sessions[0])).toMatchObject({ isHold: true, variant: null, durationSec: 0, day: '2025-05-01' })
    expect(normalizeFormSession({ id: 'x' })).toMatchObject({ exercise: 'unknown', formScore: null, isHold: false, reps: [] })
  })
})

describe('video page', { timeout: 30_000 }, () => {
  async function open(path: string, sections: Record<string, unknown>) {
    const db = await BACKENDS[1].open()
    for (const [name, value] of Object.entries(sections)) await putSection(db, 'X', name, value)
    const router = createRouter({ history: createMemoryHistory(), routes })
    await router.push(path)
    await router.isReady()
    const w = mount(VideoAnalysisView, { global: { plugins: [i18n, router] }, attachTo: document.body })
    await flushPromises()
    return { w, router }
  }

  it('"/a/X/formcheck" opens the form tab; VBT then replaces the query without a history step', async () => {
    const hold = {
      id: 'h',
      endedAt: '2025-05-05T10:00:00Z',
      exercise: 'plank',
      formScore: 85,
      durationSec: 65,
      holdSummary: { goodFormPct: 92, brokenCount: 1, maxBodyLineDev: 12, avgBodyLineDev: 4 },
      reps: [{ errors: ['hips sag'] }],
    }
    const { w, router } = await open('/a/X/formcheck', { formCheckSessions: [hold], vbtAnalyses: [vbt('a')] })
    expect(router.currentRoute.value.fullPath).toBe('/a/X/video?tab=form')
    expect(w.find('[data-testid="form-panel"]').isVisible()).toBe(true)
    expect(w.find('[data-testid="vbt-panel"]').exists()).toBe(false)
    // A hold: hold and body-line texts, no error bars although its reps list errors.
    expect(w.find('[data-testid="hold-summary"]').text()).toBe('Hold 1:05 · 92% in good form · 1 break')
    expect(w.find('[data-testid="body-line"]').text()).toBe('Body-line deviation: max 12°, avg 4°')
    expect(w.find('[data-testid="form-errors"]').exists()).toBe(false)
    expect(w.find('[data-testid="score-ring"] circle:nth-of-type(2)').attributes('stroke')).toBe('#34d399')

    const push = vi.spyOn(router, 'push')
    const replace = vi.spyOn(router, 'replace')
    await w.find('[data-tab="vbt"]').trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.fullPath).toBe('/a/X/video?tab=vbt')
    expect(replace).toHaveBeenCalledTimes(1)
    expect(push).not.toHaveBeenCalled()
    expect(w.find('[data-testid="vbt-panel"]').isVisible()).toBe(true)
    expect(w.find('[data-testid="form-panel"]').isVisible()).toBe(false)
    expect(w.find('[data-testid="bar-path"] polyline').exists()).toBe(true)
  })

  it('rep errors in bars, the VBT table and detail, empty states', async () => {
    const reps = { id: 'r', endedAt: '2025-05-05T10:00:00Z', exercise: 'squat', formScore: 40, repCount: 3, durationSec: 30, reps: [{ errors: ['knees in'] }, { errors: ['knees in', 'depth'] }] }
    const { w } = await open('/a/X/video?tab=form', {
      formCheckSessions: [reps],
      vbtAnalyses: [vbt('a', { confidence: 0.4, estimated1RM: { kg: 140.6, predictedPct: 71.4 }, velocityLossPct: 12.5, barTrajectory: [[0, 0.2, 1.3], [1, 0.3, 0.5]] })],
    })
    expect(w.find('[data-testid="rep-summary"]').text()).toBe('3 reps in 0:30')
    expect(w.findAll('[data-testid="form-error"]').map((e) => e.findAll('span').map((x) => x.text()).filter(Boolean))).toEqual([
      ['Knees in', '2'],
      ['Depth', '1'],
    ])
    expect(w.findAll('[data-testid="form-error"] .bg-rose-400').map((b) => b.attributes('style'))).toEqual(['width: 100%;', 'width: 50%;'])
    expect(w.find('[data-testid="score-ring"] circle:nth-of-type(2)').attributes('stroke')).toBe('#ef4444')
    await w.find('[data-tab="vbt"]').trigger('click')
    await flushPromises()
    const row = w.find('[data-testid="vbt-table"] tbody tr').findAll('td').map((c) => c.text())
    expect(row).toEqual(['Squat', '2025-05-10', '100 kg', '0.60', '141 kg', '13%'])
    expect(w.find('[data-testid="vbt-low-confidence"]').exists()).toBe(true)
    expect(w.findAll('[data-testid="vbt-figure"] dd').map((d) => d.text())).toEqual([
      '100 kg',
      '0.60 m/s',
      '1.25 m/s',
      'accelerative',
      '141 kg',
      '71%',
      '13%',
    ])
    expect(w.find('[data-testid="bar-path"] polyline').attributes('points')).toBe('20,100 30,50')

    w.unmount()
    const empty = await open('/a/X/video', { vbtAnalyses: { not: 'a list' } })
    expect(empty.w.find('[data-testid="vbt-empty"]').text()).toBe(i18n.global.t('vbt.noVbtData'))
    await empty.w.find('[data-tab="form"]').trigger('click')
    await flushPromises()
    expect(empty.w.find('[data-testid="form-empty"]').exists()).toBe(true)
  })
})
