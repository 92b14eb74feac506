// Every athlete page in Chromium against the real core, for an athlete whose stored record,
// sections, set logs and sessions hold values of the wrong kind where the pages read texts and
// figures: objects with an own `toString` that is not a function (JSON.parse gives them as own
// properties, and String() or a template throws on them), arrays, numbers where a text is expected,
// nested objects. Each page draws its frame without a page error, nothing is logged as failed, and a
// normal session stored beside the odd ones still shows.
import assert from 'node:assert/strict'
import { test } from './harness.mjs'

export const VAULT = 'v-odd'
const ODD_NAME = 'v-odd-name'

/** The odd values, one of each kind; `odd(i)` takes them in turn. */
const KINDS = [{ toString: 1 }, [1, 2], 7, { a: { b: { toString: 1 } } }, { valueOf: 1, toString: 1 }]
const odd = (i) => structuredClone(KINDS[i % KINDS.length])
/** An object whose every named field holds an odd value, a different kind for each. */
const oddFields = (names, from = 0) => Object.fromEntries(names.map((n, i) => [n, odd(i + from)]))

const DAY = (n) => new Date(Date.now() - n * 86400000).toISOString().slice(0, 10)
const at = (n, h = 7) => `${DAY(n)}T0${h}:00:00.000Z`

/** A stored session as the core keeps it. */
function entry(kind, id, startedAt, payload, entryStartedAt = startedAt) {
  return { key: `${VAULT}::${kind}::${id}`, vaultId: VAULT, startedAt, entry: { kind, id, startedAt: entryStartedAt, payload } }
}

function samples(n, from = 0) {
  return Array.from({ length: n }, (_, i) => ({ t: i * 10, dM: i * 30, vKmh: 10.8, hr: 135 + ((i + from) % 15) }))
}

const FIELDS = ['name', 'title', 'notes', 'label', 'exercise', 'exerciseName', 'date', 'dateIso', 'createdAt', 'id', 'day', 'kind', 'type']

const ENTRIES = [
  // The normal run, beside the odd ones.
  entry('cardio', 'c-ok', at(2), { sport: 'running', distanceM: 8000, elapsedSec: 2400, avgPaceSec: 300, avgHr: 150, hrSource: 'measured', samples: samples(241) }),
  // Every field an odd value.
  entry(
    'cardio',
    'c-odd1',
    at(3),
    {
      ...oddFields(['sport', 'distanceM', 'elapsedSec', 'avgPaceSec', 'avgHr', 'maxHr', 'hrSource', 'name', 'notes', 'startedAt', 'source', 'device', 'elevationGainM', 'calories', 'recoveryHr', 'laps', 'zones']),
      samples: [odd(0), { t: odd(0), dM: odd(1), vKmh: odd(3), hr: odd(2) }, ...samples(30)],
      gpsPoints: [odd(0), { lat: odd(0), lng: odd(1), ts: odd(3) }],
    },
    odd(0),
  ),
  // Containers of the wrong kind.
  entry('cardio', 'c-odd2', at(4), { sport: [1], distanceM: '5000', elapsedSec: '1500', samples: odd(0), gpsPoints: odd(0), laps: odd(0), recoveryHr: { hrr60: odd(0), hrr120: odd(1), curve: odd(0) } }, 12),
  entry('strength', 's-ok', at(5, 8), { workoutName: 'Legs', events: [step('Squat', 1), step('Squat', 2)] }),
  entry(
    'strength',
    's-odd1',
    at(6, 8),
    {
      ...oddFields(['workoutName', 'name', 'notes', 'durationMs', 'totalVolumeKg', 'startedAt', 'endedAt', 'rpe']),
      events: [
        odd(0),
        { type: odd(0), cause: odd(1), blockName: odd(0), exerciseName: odd(0), round: odd(0), set: odd(1), durationMs: odd(0) },
        { type: 'step_started', cause: 'work', blockName: odd(0), exerciseName: odd(0), round: odd(3), set: odd(0), durationMs: odd(0) },
        { type: 'step_started', cause: 'work', blockName: [1], exerciseName: 7, round: 1, set: 1, durationMs: 30000, reps: odd(0), weightKg: odd(0) },
        step('Bench', 1),
        { type: 'step_started', cause: 'work', blockName: odd(0), exerciseName: 'Row', round: odd(0), set: odd(0), durationMs: 30000 },
      ],
      exercises: [odd(0), oddFields(FIELDS)],
    },
    odd(0),
  ),
  entry('strength', 's-odd2', at(7, 8), { workoutName: 7, events: odd(0), exercises: odd(0) }, [1]),
]

function step(exerciseName, set) {
  return { type: 'step_started', cause: 'work', blockName: 'A', exerciseName, round: 1, set, durationMs: 30000 }
}

const ATHLETE = {
  vaultId: VAULT,
  displayName: 'Odd Athlete',
  ...oddFields(['color', 'notes', 'avatarSeed', 'createdAt', 'lastImportAt', 'archived', 'memberId', 'nickname', 'sex', 'birthDate']),
  anchors: { ftp: { value: odd(0), source: odd(1) }, hrMax: odd(0), vo2max: { value: [1], source: 7 } },
}

const SETTINGS = [
  { key: 'misc:app_settings', value: { ...oddFields(['weight', 'height', 'age', 'sex', 'units', 'language']), community: { optedIn: true, nickname: odd(0) } } },
  { key: 'cardio', value: oddFields(['hrMaxOverride', 'hrRestOverride', 'age', 'level', 'thresholdPaceSec', 'sex', 'ftp', 'zones']) },
  { key: 'strength', value: odd(0) },
  { key: odd(0), value: odd(0) },
  odd(0),
  odd(1),
]

const listOf = (fields) => [odd(0), oddFields(fields), oddFields(fields, 1), odd(1)]

const SECTIONS = {
  settings: SETTINGS,
  trainingProfile: { ...oddFields(['goal', 'level', 'daysPerWeek', 'sessionMaxMin', 'equipment']), limitations: [odd(0), 7, odd(3)] },
  weightLog: { entries: [odd(0), { dateIso: odd(0), weightKg: odd(0) }, { dateIso: DAY(3), weightKg: odd(1) }, { dateIso: 7, weightKg: 70 }] },
  circumferencesLog: { entries: [odd(0), { dateIso: odd(0), sites: odd(0) }, { dateIso: DAY(3), sites: { waist: odd(0), [odd(1)]: 3 } }] },
  recoveryTestLog: { entries: [odd(0), { dateIso: odd(0), hrr60: odd(0), hrr120: odd(1) }, { dateIso: DAY(2), hrr60: 25, hrr120: odd(0) }] },
  hrv: [odd(0), { id: odd(0), rmssd: odd(0), dateIso: odd(0) }, { id: 'h1', rmssd: 40, dateIso: odd(0), measuredAt: odd(0), date: odd(0) }],
  vbtAnalyses: listOf([...FIELDS, 'reps', 'loadKg', 'mcv', 'oneRmKg']),
  formCheckSessions: listOf([...FIELDS, 'score', 'errors', 'reps']),
  workouts: [...listOf([...FIELDS, 'blocks', 'isHIIT', 'totalExercises', 'storageKey']), { id: 'w-ok', name: 'Push day', blocks: [{ name: odd(0), exercises: [oddFields(FIELDS)] }] }],
  cardioProgramsCustom: listOf([...FIELDS, 'weeks', 'sessions', 'goal', 'sport']),
  activePlanStrength: oddFields(['id', 'name', 'source', 'startedAt']),
  activePlanCardio: odd(0),
}

const SET_LOGS = [
  { key: `${VAULT}::s-odd1::a::1`, vaultId: VAULT, sessionId: 's-odd1', ...oddFields(['blockName', 'exerciseName', 'round', 'set', 'reps', 'weightKg', 'rpe']) },
  { key: `${VAULT}::s-odd1::a::2`, vaultId: VAULT, sessionId: 's-odd1', blockName: 'A', exerciseName: odd(0), round: 1, set: 2, reps: odd(0), weightKg: odd(0) },
  { key: `${VAULT}::s-odd1::a::3`, vaultId: VAULT, sessionId: 's-odd1', blockName: 'A', exerciseName: 'Bench', round: 1, set: 1, reps: [8], weightKg: { kg: 60 } },
  { key: `${VAULT}::s-ok::A::Squat::1::1`, vaultId: VAULT, sessionId: 's-ok', blockName: 'A', exerciseName: 'Squat', round: 1, set: 1, reps: 5, weightKg: 100 },
  { key: `${VAULT}::s-ok::A::Squat::1::2`, vaultId: VAULT, sessionId: 's-ok', blockName: 'A', exerciseName: 'Squat', round: 1, set: 2, reps: 5, weightKg: 100 },
]

async function ok(bridge, cmd, args) {
  const envelope = await bridge.invoke(cmd, args)
  if (envelope.error) throw new Error(`${cmd}: ${JSON.stringify(envelope.error)}`)
  return envelope.ok
}

export async function seed(bridge) {
  await ok(bridge, 'db_put', { store: 'athletes', doc: ATHLETE })
  // A second athlete whose name is not a text, with a session of its own.
  await ok(bridge, 'db_put', { store: 'athletes', doc: { vaultId: ODD_NAME, displayName: odd(0), name: odd(1), color: odd(3), anchors: odd(0) } })
  await ok(bridge, 'db_put', { store: 'entries', doc: { ...ENTRIES[0], key: `${ODD_NAME}::cardio::c-ok`, vaultId: ODD_NAME } })
  for (const doc of ENTRIES) await ok(bridge, 'db_put', { store: 'entries', doc })
  for (const [name, value] of Object.entries(SECTIONS)) await ok(bridge, 'db_put', { store: 'sections', doc: { key: `${VAULT}::${name}`, vaultId: VAULT, name, value } })
  for (const doc of SET_LOGS) await ok(bridge, 'db_put', { store: 'setLogs', doc })
  await ok(bridge, 'db_put', { store: 'exerciseMap', doc: { key: `${VAULT}::squat`, vaultId: VAULT, ...oddFields(['name', 'group', 'groups', 'muscle']) } })
}

const page = (name) => `[data-page="${name}"]`
const settled = (name) => `${page(name)}:not([data-status="loading"])`

/**
 * Every athlete page: its address, the frame that shows it drawn and, where the page reads before
 * it draws, what shows it has read (a normal session's name or figure where the page lists them).
 */
const ROUTES = [
  ['/', settled('RosterView'), 'Odd Athlete'],
  [`/a/${VAULT}`, `${page('AthleteOverview')} [data-testid="recent-session"]`, '8.0 km'],
  [`/a/${VAULT}/cardio`, settled('CardioOverview'), null],
  [`/a/${VAULT}/cardio/import`, page('CardioImportView'), null],
  [`/a/${VAULT}/s/cardio/c-ok`, '[data-testid="cardio-session"] [data-testid="split-table"]', '8.00 km'],
  [`/a/${VAULT}/s/cardio/c-odd1`, '[data-testid="cardio-session"]', null],
  [`/a/${VAULT}/s/cardio/c-odd2`, '[data-testid="cardio-session"]', null],
  [`/a/${VAULT}/s/strength/s-ok`, '[data-testid="load-row"]', 'Legs'],
  [`/a/${VAULT}/s/strength/s-odd1`, page('SessionView'), 'Bench'],
  [`/a/${VAULT}/s/strength/s-odd2`, page('SessionView'), null],
  [`/a/${VAULT}/strength`, settled('StrengthOverview'), null],
  [`/a/${VAULT}/strength/compare`, settled('StrengthCompare'), null],
  [`/a/${VAULT}/strength/ex/Squat`, settled('ExerciseProgress'), null],
  [`/a/${VAULT}/strength/ex/%5Bobject%20Object%5D`, settled('ExerciseProgress'), null],
  [`/a/${VAULT}/load`, page('LoadFormView'), null],
  [`/a/${VAULT}/twin`, page('DigitalTwinView'), null],
  [`/a/${VAULT}/measurements`, settled('MeasurementsView'), null],
  [`/a/${VAULT}/video?tab=vbt`, page('VideoAnalysisView'), null],
  [`/a/${VAULT}/video?tab=form`, page('VideoAnalysisView'), null],
  [`/a/${VAULT}/settings`, settled('AthleteSettings'), null],
  [`/a/${VAULT}/live`, page('LiveSessionView'), null],
  ['/think', `${page('ThinkCenterView')} [data-vault="${VAULT}"]`, 'Odd Athlete'],
  ['/think', `${page('ThinkCenterView')} [data-vault="${ODD_NAME}"]`, null],
  [`/a/${ODD_NAME}`, `${page('AthleteOverview')} [data-testid="recent-session"]`, '8.0 km'],
  [`/a/${ODD_NAME}/settings`, settled('AthleteSettings'), null],
  [`/a/${ODD_NAME}/s/cardio/c-ok`, '[data-testid="cardio-session"] [data-testid="split-table"]', '8.00 km'],
]

test(
  'every athlete page opens for an athlete whose stored values are of the wrong kind, and a normal session beside them still shows',
  async ({ bridge, open, pageErrors }) => {
    await seed(bridge)
    const tab = await open('/')
    const logged = []
    // The map's public tile hosts are not looked up in the tests: their failed loads are not the page's.
    tab.on('console', (m) => m.type() === 'error' && !m.text().startsWith('Failed to load resource') && logged.push(m.text()))
    await tab.waitForSelector('[data-testid="app-shell"]', { timeout: 60_000 })
    const failed = []
    for (const [path, frame, shows] of ROUTES) {
      const before = [pageErrors.length, logged.length]
      // Through another page, so that each one is mounted afresh and reads its data.
      await tab.evaluate(() => (location.hash = '#/privacy'))
      await tab.waitForSelector(page('PrivacyView'))
      await tab.evaluate((h) => (location.hash = h), `#${path}`)
      try {
        await tab.waitForSelector(frame, { timeout: 20_000 })
        if (shows) await tab.waitForFunction(([f, s]) => document.querySelector(f)?.closest('[data-page]')?.textContent.includes(s), [frame, shows], { timeout: 20_000 })
      } catch (e) {
        failed.push(`${path}: ${e.message.split('\n')[0]}`)
      }
      const errors = await tab.locator('[data-testid="page-error"], [data-testid="session-draw-failed"]').count()
      if (errors) failed.push(`${path}: the page says it failed`)
      // The first line of each: the stacks are in the run's own report of the page errors.
      const said = [...pageErrors.slice(before[0]), ...logged.slice(before[1])].map((s) => s.split('\n')[0])
      if (said.length) failed.push(`${path}: ${said.join(' | ')}`)
    }
    assert.deepEqual(failed, [])

    // A load saved on the session whose steps name their block, round and set with odd values.
    await tab.evaluate(() => (location.hash = '#/privacy'))
    await tab.waitForSelector(page('PrivacyView'))
    await tab.evaluate((h) => (location.hash = h), `#/a/${VAULT}/s/strength/s-odd1`)
    const row = tab.locator('[data-testid="load-row"]', { hasText: 'Row' })
    await row.locator('[data-testid="load-weight"]').fill('40')
    await tab.click('[data-testid="save-loads"]')
    await tab.waitForSelector('[data-testid="loads-saved"]')
    const logs = await ok(bridge, 'db_get_all', { store: 'setLogs' })
    assert.deepEqual(logs.filter((l) => l.exerciseName === 'Row').map((l) => [l.key, l.weightKg, l.blockName]), [[`${VAULT}::s-odd1::::Row::::`, 40, { toString: 1 }]])
    assert.deepEqual(pageErrors, [])
  },
  { timeoutScale: 3 },
)
