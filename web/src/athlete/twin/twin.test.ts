import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { effectScope, nextTick } from 'vue'
import { getDb, putEntries, putSection } from '@/db'
import { MemoryCore } from '@/db/testing/memoryCore'
import { i18n } from '@/i18n'
import { DEFAULT_LEVERS, type TwinProposal } from '../models/twinState'
import TwinBacktestPanel from './TwinBacktestPanel.vue'
import TwinRiskStrip from './TwinRiskStrip.vue'
import TwinScenarioPanel from './TwinScenarioPanel.vue'
import { formChartOption, strengthChartOption } from './charts'
import { advisorRows, chartExercises, perWeekValue, referenceOneRm, scalesForLoad, signedPct } from './present'
import { planKey, useDigitalTwin } from './useDigitalTwin'

const g = globalThis as Record<string, unknown>
beforeEach(() => {
  i18n.global.locale.value = 'en'
})
afterEach(() => {
  delete g.__QV_FORCE_SQLITE__
  delete g.__QV_INVOKE__
})

describe('page texts and rows', () => {
  it('writes percentages with a sign from zero up', () => {
    expect([0.05, -0.1, 0, -0.004, 0.125, -0.5, Number.NaN].map(signedPct)).toEqual(['+5%', '−10%', '+0%', '+0%', '+13%', '−50%', '–'])
  })

  it('picks the reference 1RM: the highest, ties by exercise name', () => {
    expect(referenceOneRm({})).toBe('–')
    expect(referenceOneRm(null)).toBe('–')
    expect(
      referenceOneRm({
        b: { exerciseName: 'Stacco', oneRm: 140.4 },
        a: { exerciseName: 'Squat', oneRm: 140.4 },
        c: { exerciseName: 'Panca', oneRm: 90 },
      }),
    ).toBe('140 kg Squat')
  })

  it('charts the two highest projected exercises of the first day, ties by name', () => {
    const sim = { strength: { oneRm: [{ day: 'x', byExercise: { squat: 100, panca: 120, stacco: 120, curl: 30 } }], volumeByGroup: [] } }
    expect(chartExercises(sim as never)).toEqual(['panca', 'stacco'])
    expect(chartExercises({ strength: { oneRm: [{ day: 'x', byExercise: { squat: 100 } }] } } as never)).toEqual(['squat'])
    expect(chartExercises(null)).toEqual([])
  })

  it('clamps sessions per week to 0..7, anything else 0', () => {
    expect(['3', '9', '-2', 'abc', '', 2.5, null].map(perWeekValue)).toEqual([3, 7, 0, 0, 0, 2.5, 0])
  })

  const proposal = (scales: number[], deload: boolean[] = scales.map(() => false)): TwinProposal => ({
    phase: 'build',
    suggested: 'build',
    weeks: scales.map((scale, i) => ({ index: i + 1, scale, deload: deload[i] })),
    weeklyScale: scales,
    limits: { maxWeeklyRamp: 0.1, maxAcwr: 1.3, deloadEvery: 4, deloadFactor: 0.5, startFraction: 0.5, reasons: [] },
    attempts: [],
    residual: [],
  })
  const weeks = (loads: (number | null)[]) => loads.map((load, i) => ({ index: i + 1, load, acwrEnd: 1.2345 }))

  it('judges each advisor week against the load tolerated so far', () => {
    // Recent weeks, most recent first: tolerated 100.
    const rows = advisorRows(proposal([1.1, 1.21, 1, 0.5], [false, false, false, true]), null, weeks([100, 130, null, 50]), [100, 90, 80, 100])
    expect(rows.map((r) => [r.index, r.load, r.tolerated, r.isNew, +r.change.toFixed(4), r.acwr])).toEqual([
      [1, 100, 100, false, 0, 1.2345],
      [2, 130, 100, true, 0.3, 1.2345],
      // An unknown load is not appended: the tolerated week is still 130.
      [3, null, 130, false, 0, 1.2345],
      [4, 50, 130, false, -0.6154, 1.2345],
    ])
    expect(advisorRows(proposal([1, 1]), null, weeks([10, 20]), []).map((r) => [r.isNew, r.change])).toEqual([[true, 0], [true, 1]])
    // Hand-edited scales win over the proposal's.
    expect(advisorRows(proposal([1, 1]), [2, 3], weeks([10, 20]), []).map((r) => r.scale)).toEqual([2, 3])
  })

  it('scales the edited week and every later one; rows without a positive load stay as they are', () => {
    const rows = advisorRows(proposal([1, 1, 1, 1]), null, weeks([100, 100, null, 0]), [])
    expect(scalesForLoad(rows, 1, '120')).toEqual([1, 1.2, 1.2, 1.2])
    expect(scalesForLoad(rows, 2, '120')).toBeNull()
    expect(scalesForLoad(rows, 3, '120')).toBeNull()
    expect(scalesForLoad(rows, 1, '0')).toBeNull()
    expect(scalesForLoad(rows, 1, 'x')).toBeNull()
  })
})

describe('chart options', () => {
  const tr = (k: string) => i18n.global.t(k)
  const sim = (form: [string, number, number, number][], oneRm: [string, number][] = []) => ({
    form: form.map(([day, ctl, ctlLo, ctlHi]) => ({ day, ctl, ctlLo, ctlHi, load: 0, atl: 0, tsb: 0, acwr: null, future: ctlLo !== ctlHi })),
    weeks: [],
    strength: { oneRm: oneRm.map(([day, v]) => ({ day, byExercise: { squat: v } })), volumeByGroup: [] },
    aerobic: [],
  })

  it('draws the band as two stacked series, the baseline dashed with gaps, and a marker at today', () => {
    const scenario = sim([['2025-03-03', 40, 40, 40], ['2025-03-04', 41.26, 40.64, 41.88]])
    const baseline = sim([['2025-03-03', 40, 40, 40]])
    const o = formChartOption(baseline as never, scenario as never, '2025-03-03', tr) as Record<string, any>
    expect(o.grid).toEqual({ left: 44, right: 16, top: 24, bottom: 28 })
    expect(o.xAxis.data).toEqual(['2025-03-03', '2025-03-04'])
    expect(o.yAxis.scale).toBe(true)
    const [lo, band, base, scen] = o.series
    expect([lo.stack, band.stack, lo.data, band.data, band.areaStyle.color]).toEqual(['band', 'band', [40, 40.6], [0, 1.2], 'rgba(45,212,191,.12)'])
    expect([band.name, base.name, scen.name]).toEqual(['Uncertainty', 'Current rhythm', 'Scenario'])
    expect(base.data).toEqual([40, null])
    expect(base.lineStyle).toEqual({ width: 2, color: '#64748b', type: 'dashed' })
    // The baseline's one value has no neighbour: a marker there, none elsewhere.
    expect([base.showSymbol, base.symbolSize(40, { dataIndex: 0 }), base.symbolSize(null, { dataIndex: 1 })]).toEqual([true, 6, 0])
    expect(scen.data).toEqual([40, 41.3])
    expect([scen.showSymbol, scen.symbol]).toEqual([false, 'none'])
    expect(scen.markLine.data).toEqual([{ xAxis: '2025-03-03' }])
    expect(scen.markLine.label.formatter).toBe('Today')
  })

  it('draws a baseline and a scenario line for each chart exercise', () => {
    const o = strengthChartOption(sim([], [['2025-03-04', 100]]) as never, sim([], [['2025-03-04', 100.44]]) as never, ['squat'], tr) as Record<string, any>
    expect(o.series.map((x: any) => [x.name, x.lineStyle.color, x.data])).toEqual([
      ['squat · Current rhythm', '#64748b', [100]],
      ['squat', '#2dd4bf', [100.4]],
    ])
  })
})

describe('TwinScenarioPanel', { timeout: 30_000 }, () => {
  const base = {
    mode: 'levers',
    levers: { ...DEFAULT_LEVERS },
    horizonWeeks: 4,
    plans: {
      strength: [
        { kind: 'strength', source: 'workout', descriptor: { section: 'workouts', id: 'w1' }, model: { name: 'Forza A', blocks: [] } },
        { kind: 'strength', source: 'active', descriptor: { section: 'activePlanStrength' }, model: { name: 'planAssembler.focus.push', blocks: [] } },
      ],
      cardio: [{ kind: 'cardio', source: 'custom', descriptor: { section: 'cardioProgramsCustom', id: 'c1' }, model: { name: '', steps: [] } }],
    },
    selectedStrengthKey: null,
    selectedCardioKey: null,
    planPerWeek: { strength: 2, cardio: 1 },
    planKey,
    proposal: null,
    weeklyScale: null,
    trainingProfile: null,
    projectedWeeks: [],
    toleratedSeed: [],
  }
  const panel = (props: Record<string, unknown> = {}) => mount(TwinScenarioPanel, { props: { ...base, ...props } as never, global: { plugins: [i18n] } })
  const controls = (w: ReturnType<typeof mount>) => w.findAll('[data-control]').map((e) => e.attributes('data-control'))

  it('lists the plans by key and clamps the sessions per week', async () => {
    expect(planKey(base.plans.strength[0] as never)).toBe('strength:workouts:w1')
    expect(planKey(base.plans.strength[1] as never)).toBe('active')
    const w = panel({ mode: 'plan' })
    expect(controls(w)).toEqual(['horizon', 'plan-strength', 'plan-strength-perweek', 'plan-cardio', 'plan-cardio-perweek', 'reset'])
    expect(w.findAll('[data-control=plan-strength] option').map((o) => [o.attributes('value'), o.text()])).toEqual([
      ['', 'None'],
      ['strength:workouts:w1', 'Forza A'],
      ['active', 'Push'],
    ])
    expect(w.findAll('[data-control=plan-cardio] option').map((o) => o.text())).toEqual(['None', '—'])
    await w.get('[data-control=plan-strength]').setValue('active')
    await w.get('[data-control=plan-strength]').setValue('')
    expect(w.emitted('update:selectedStrengthKey')).toEqual([['active'], [null]])
    for (const typed of ['9', '-2', 'abc']) await w.get('[data-control=plan-cardio-perweek]').setValue(typed)
    expect(w.emitted('update:planPerWeek')).toEqual([[{ strength: 2, cardio: 7 }], [{ strength: 2, cardio: 0 }], [{ strength: 2, cardio: 0 }]])
  })

  it('offers the levers with their data names and the deload weeks of the horizon', async () => {
    const w = panel({ horizonWeeks: 6 })
    expect(w.findAll('[data-lever]').map((e) => e.attributes('data-lever'))).toEqual([
      'volumeDelta', 'intensityDelta', 'strengthPerWeek', 'cardioPerWeek', 'deloadAtWeek', 'pauseDays',
    ])
    expect(w.findAll('[data-lever=deloadAtWeek] option')).toHaveLength(7)
    await w.get('[data-lever=pauseDays]').setValue('10')
    expect(w.emitted('update:levers')).toEqual([[{ ...DEFAULT_LEVERS, pauseDays: 10 }]])
    await w.get('[data-mode=advisor]').trigger('click')
    expect(w.emitted('update:mode')).toEqual([['advisor']])
  })

  it('shows the advisor’s proposal, its limits, reductions and what remains', async () => {
    const proposal: TwinProposal = {
      phase: 'return',
      suggested: 'return',
      weeks: [
        { index: 1, scale: 0.5, deload: false },
        { index: 2, scale: 0.535, deload: false },
        { index: 3, scale: 0.2675, deload: true },
        { index: 4, scale: 0.535, deload: false },
      ],
      weeklyScale: [0.5, 0.535, 0.2675, 0.535],
      limits: {
        maxWeeklyRamp: 0.07,
        maxAcwr: 1.3,
        deloadEvery: 3,
        deloadFactor: 0.5,
        startFraction: 0.5,
        reasons: [
          { code: 'age', values: { age: 55, weeks: 3 } },
          { code: 'confidence', values: { level: 'low' } },
          { code: 'stale', values: { days: 30 } },
        ],
      },
      attempts: [
        { flags: ['acwr_high'], rampFrom: 0.07, rampTo: 0.042, week: 2 },
        { flags: ['acwr_high'], rampFrom: 0.042, rampTo: 0.0252, week: 2 },
      ],
      residual: [{ week: 2, code: 'acwr_high' }, { week: 2, code: 'density_hard' }, { week: 4, code: 'acwr_high' }],
    }
    const w = panel({
      mode: 'advisor',
      proposal,
      projectedWeeks: [
        { index: 1, load: 100, acwrEnd: 0.9 },
        { index: 2, load: 0, acwrEnd: null },
        { index: 3, load: null, acwrEnd: null },
        { index: 4, load: 120, acwrEnd: 1.456 },
      ],
      toleratedSeed: [100],
      trainingProfile: { goal: 'strength', daysPerWeek: 3, sessionMaxMin: 60, level: 'beginner', limitations: ['knee', 'back'] },
    })
    expect(controls(w)).toEqual(['horizon', 'declared', 'residual', 'reset-proposal'])
    expect(w.get('[data-control=declared]').text()).toBe('Declared profile · goal: strength · 3 days per week · sessions up to 60 min · beginner · knee, back')
    expect((w.get('[data-phase=return]').element as HTMLInputElement).checked).toBe(true)
    expect(w.get('[data-phase=return]').element.parentElement!.textContent).toContain('← suggested')
    expect(w.get('[data-testid=twin-advisor-why]').text()).toBe('After 30 days without training, start again with reduced loads.')
    expect(w.get('[data-testid=twin-advisor-limits]').text()).toBe('Limits · max increase 7.0% per week · deload every 3 weeks · max ACWR 1.3')
    expect(w.get('[data-testid=twin-advisor-reasons]').text()).toBe('age 55: deload every 3 weeks · data reliability Low: more cautious increases · 30 days without training')
    expect(w.findAll('tbody tr').map((r) => r.attributes('data-week'))).toEqual(['1', '2', '3', '4'])
    expect(w.get('[data-week="1"] [data-change]').text()).toBe('within tolerated load')
    expect(w.get('[data-week-load="2"]').attributes('disabled')).toBeDefined()
    expect(w.find('[data-week-load="3"]').exists()).toBe(false)
    expect(w.get('[data-week="3"]').text()).toContain('–')
    expect(w.get('[data-week="3"] [data-change]').text()).toBe('deload −73%')
    // Week 2's empty load interrupts the tolerated run: week 4 is new load without a change.
    expect(w.get('[data-week="4"] [data-change]').text()).toBe('+0%')
    expect(w.get('[data-week="4"] [data-change]').attributes('data-change')).toBe('new')
    expect(w.get('[data-week="4"]').text()).toContain('1.46')
    expect(w.get('[data-testid=twin-advisor-reduced]').text()).toBe('Increase reduced from 7.0% to 2.5% from week 2 on to stay within the limits.')
    expect(w.get('[data-control=residual]').text()).toBe('Risk signs remain in weeks 2, 4.')
    const load = w.get('[data-week-load="4"]')
    await load.setValue('150')
    expect(w.emitted('update:weeklyScale')).toEqual([[[0.5, 0.535, 0.2675, 0.535 * 1.25]]])
    await w.get('[data-phase=build]').setValue(true)
    expect(w.emitted('update:phase')).toEqual([['build']])
    expect(w.find('[data-testid=twin-advisor-why]').exists()).toBe(true)
    await w.setProps({ proposal: { ...proposal, phase: 'build' } } as never)
    expect(w.find('[data-testid=twin-advisor-why]').exists()).toBe(false)
    await w.get('[data-control=reset-proposal]').trigger('click')
    expect(w.emitted('resetProposal')).toHaveLength(1)
  })

  it('says the advisor has nothing to propose without positive projected load', () => {
    const p = { phase: 'build', suggested: 'build', weeks: [{ index: 1, scale: 1.1, deload: false }], weeklyScale: [1.1], limits: { reasons: [] }, attempts: [], residual: [] }
    for (const props of [{ proposal: null }, { proposal: p, projectedWeeks: [{ index: 1, load: 0 }] }, { proposal: { ...p, weeks: [] }, projectedWeeks: [{ index: 1, load: 5 }] }]) {
      const w = panel({ mode: 'advisor', ...props })
      expect(w.find('[data-testid=twin-advisor-empty]').text()).toBe('No proposal: recent sessions with load are needed.')
      expect(w.find('table').exists()).toBe(false)
    }
  })
})

describe('risk strip and time machine', { timeout: 30_000 }, () => {
  it('draws one card per week, quiet without flags', () => {
    const rows = [
      { week: 1, startDay: null, endDay: null, level: 'ok', flags: [] },
      { week: 2, startDay: null, endDay: null, level: 'alert', flags: [{ code: 'acwr_high', severity: 'alert', messageKey: 'twin.risk.acwrHigh', values: { acwr: '1.45' } }] },
    ]
    const w = mount(TwinRiskStrip, { props: { rows } as never, global: { plugins: [i18n] } })
    expect(w.findAll('[data-week]').map((c) => [c.attributes('data-week'), c.attributes('data-quiet')])).toEqual([['1', 'true'], ['2', 'false']])
    expect(w.get('[data-week="1"]').text()).toContain('No warning signs')
    expect(w.get('[data-week="2"]').text()).toContain('Week 2Alert— ACWR 1.45: load is rising too fast for the base')
  })

  it('runs over the chosen days and tells when it cannot', async () => {
    const w = mount(TwinBacktestPanel, { props: { result: null }, global: { plugins: [i18n], stubs: { EChart: true } } })
    await w.get('[data-testid=twin-backtest-days]').setValue('60')
    await w.get('[data-control=run-backtest]').trigger('click')
    expect(w.emitted('run')).toEqual([[60]])
    await w.setProps({ result: { asOfDay: null, horizonDays: 60, points: [], ctlMae: null, ctlBias: null, ok: false } })
    expect(w.text()).toContain('Not enough history')
    await w.setProps({ result: { asOfDay: '2025-03-01', horizonDays: 60, points: [{ day: '2025-03-02', predictedCtl: 1, actualCtl: 1 }], ctlMae: 0, ctlBias: 0, ok: true } })
    expect(w.get('[data-testid=twin-backtest-result]').text()).toBe('Prediction made as of 2025-03-01')
    await w.get('[data-testid=twin-backtest-toggle]').trigger('click')
    expect(w.find('[data-control=run-backtest]').exists()).toBe(false)
  })
})

describe('useDigitalTwin', { timeout: 30_000 }, () => {
  it('recomputes the proposal only for state, phase or horizon, the baseline only for state or horizon', async () => {
    const core = new MemoryCore()
    g.__QV_FORCE_SQLITE__ = true
    g.__QV_INVOKE__ = core.invoke
    const db = await getDb()
    const days = Array.from({ length: 30 }, (_, i) => new Date(Date.parse('2025-01-05T00:00:00Z') + i * 2 * 86_400_000).toISOString().slice(0, 10))
    await putEntries(db, 'v9', days.map((d) => ({ id: d, kind: 'cardio', startedAt: `${d}T07:00:00Z`, payload: { elapsedSec: 3600, avgPaceSec: 360 } })))
    await putSection(db, 'v9', 'workouts', [{ id: 'w1', name: 'A', blocks: [{ rounds: 1, exercises: [{ name: 'Squat', sets: 3, reps: 5, load: 100, workTime: 60, restSec: 60 }] }] }])
    const scope = effectScope()
    const twin = scope.run(() => useDigitalTwin('v9', '2025-03-03'))!
    await twin.load()
    expect(twin.ready.value).toBe(true)
    expect(twin.error.value).toBeNull()
    const p1 = twin.proposal.value
    const b1 = twin.baseline.value
    twin.levers.value = { ...twin.levers.value, volumeDelta: 0.2 }
    twin.mode.value = 'plan'
    twin.selectedStrengthKey.value = planKey(twin.plans.value.strength[0])
    expect(twin.scenario.value.weeks.some((w) => w.loads.length > 0)).toBe(true)
    expect(twin.proposal.value).toBe(p1)
    expect(twin.baseline.value).toBe(b1)
    twin.phase.value = 'maintain'
    await nextTick()
    expect(twin.proposal.value).not.toBe(p1)
    expect(twin.baseline.value).toBe(b1)
    twin.weeklyScale.value = [2, 2, 2, 2]
    twin.horizonWeeks.value = 6
    await nextTick()
    expect(twin.weeklyScale.value).toBeNull()
    expect(twin.baseline.value).not.toBe(b1)
    twin.runBacktest(30)
    expect(twin.backtestResult.value).toMatchObject({ ok: true, asOfDay: '2025-02-02', horizonDays: 30 })
    expect(core.calls.filter((c) => !c.cmd.startsWith('db_get') && c.cmd !== 'db_entries').map((c) => c.cmd)).toEqual(['db_tx', 'db_put'])
    scope.stop()
    await flushPromises()
  })
})
