// An athlete's long history for the benches, as the FIT import and the phone app store it: cardio
// runs with a sample every 5 s (or every `sampleSec`: heart rate, pace, speed, cadence, altitude,
// distance) and a GPS point each (outdoors), strength sessions with their steps, planned loads and
// hand-entered set logs (and a heart rate a second, with `strengthHr`); one session a day, ending
// yesterday. The same options always give the same history.

const DAY = 86_400_000
const EXERCISES = [
  ['Squat', 1],
  ['Panca piana', 0.7],
  ['Stacco', 1.2],
]

function cardioPayload(id, i, start, minutes, sampleSec = 5, outdoors = true) {
  const n = Math.round((minutes * 60) / sampleSec)
  const metres = (14.2 * sampleSec) / 5
  const samples = []
  const gpsPoints = []
  for (let k = 0; k < n; k++) {
    const alt = 200 + ((k * 13 + i) % 400) / 10
    samples.push({
      t: k * sampleSec,
      hr: 120 + ((k * 7 + i) % 50),
      paceSec: 340 + ((k + i) % 30),
      vKmh: Math.round((10.2 + ((k + i) % 17) / 10) * 1000) / 1000,
      cadence: 170 + (k % 6),
      alt: Math.round(alt * 10) / 10,
      dM: Math.round((k * metres + (k % 3) * 0.37) * 100) / 100,
    })
    if (outdoors) gpsPoints.push({ lat: 46.0712345 + k * 0.0001234, lng: 11.1212345 + (k % 50) * 0.0000987, alt: alt + 0.0123, ts: start + k * sampleSec * 1000 })
  }
  const distanceM = Math.round(n * metres + (i % 20))
  return {
    id,
    sport: 'running',
    mode: outdoors ? 'live' : 'treadmill',
    distanceM,
    elapsedSec: n * sampleSec,
    calories: 420 + (i % 40),
    avgHr: 140 + (i % 20),
    avgCadence: 170,
    avgPaceSec: Math.round((n * 5) / (distanceM / 1000)),
    startedAt: new Date(start).toISOString(),
    endedAt: new Date(start + n * sampleSec * 1000).toISOString(),
    events: [],
    samples,
    gpsPoints,
    source: { app: 'fit-import', device: '1/3121' },
  }
}

function strengthPayload(id, i, start, heartRate = false) {
  const load = 80 + (i % 30)
  const events = []
  EXERCISES.forEach(([name], e) => {
    for (let set = 1; set <= 4; set++) {
      const step = { type: 'step_started', blockName: 'A', exerciseName: name, round: 1, set }
      events.push({ ...step, cause: 'work', durationMs: 35000 + ((i + e * 4 + set) % 7) * 1000 })
      events.push({ ...step, cause: 'rest', durationMs: 90000 })
    }
  })
  return {
    id,
    workoutName: 'Forza',
    startedAt: new Date(start).toISOString(),
    endedAt: new Date(start + 2_700_000).toISOString(),
    activeDurationMs: 2_700_000,
    exercises: EXERCISES.map(([name, share]) => ({ blockName: 'A', name, sets: 4, reps: '5', load: Math.round(load * share), plannedSeconds: 40 })),
    events,
    ...(heartRate ? { samples: Array.from({ length: 2700 }, (_, k) => ({ t: k, hr: 95 + ((k * 3 + i) % 60) })) } : {}),
  }
}

/**
 * The sessions of `workouts` days back from yesterday, as vault elements ({kind, storageKey,
 * payload}) with the hand-entered set rows of the strength ones that have them: one session in
 * `strengthEvery` strength (every other one with loads; a heart rate a second of 45 minutes with
 * `strengthHr`), the others runs of `minutes` minutes (a number, or a function of the session's
 * place) with a sample every `sampleSec` seconds, outdoors with GPS points where `outdoors` (of the
 * place) says so, else on a treadmill; about 60 KB of text each at 40 minutes and 5 s.
 */
export function* historySessions({ workouts, minutes = 40, sampleSec = 5, strengthEvery = 5, strengthHr = false, outdoors = () => true }) {
  const end = Date.parse(`${new Date().toISOString().slice(0, 10)}T00:00:00Z`) - DAY
  for (let i = 0; i < workouts; i++) {
    const start = end - i * DAY + (7 + (i % 12)) * 3_600_000
    const id = `h${i}`
    const strength = i % strengthEvery === strengthEvery - 1
    const load = 80 + (i % 30)
    const length = typeof minutes === 'function' ? minutes(i) : minutes
    yield {
      kind: strength ? 'strength' : 'cardio',
      storageKey: `${strength ? 'diary-' : 'cardio-session-'}${id}`,
      payload: strength ? strengthPayload(id, i, start, strengthHr) : cardioPayload(id, i, start, length, sampleSec, outdoors(i)),
      setRows:
        strength && Math.floor(i / strengthEvery) % 2 === 0
          ? EXERCISES.flatMap(([exerciseName, share]) =>
              [1, 2, 3, 4].map((set) => ({ blockName: 'A', exerciseName, round: 1, set, reps: 5, weightKg: Math.round(load * share) + set, rpe: null })),
            )
          : null,
    }
  }
}

/**
 * Writes the athlete `vaultId` (named `name`) with its history through the page's own store modules
 * (`m`: normalizeEntry, putEntries, upsertAthlete, putSessionSetLogs) on the handle `db`, fifty
 * entries a batch. Answers the number of entries written.
 */
export async function writeAthleteHistory(m, db, { vaultId, name, ...options }) {
  await m.upsertAthlete(db, vaultId, { displayName: name })
  let batch = []
  let written = 0
  const flush = async () => {
    written += await m.putEntries(db, vaultId, batch)
    batch = []
  }
  for (const s of historySessions(options)) {
    batch.push(await m.normalizeEntry(s.kind, s.storageKey, s.payload))
    if (batch.length === 50) await flush()
    if (s.setRows) await m.putSessionSetLogs(db, vaultId, s.payload.id, s.setRows)
  }
  await flush()
  return written
}

/** The vault file (plain) of the same history for `vaultId`, as the phone app writes one. */
export async function historyVaultFile(m, { vaultId, ...options }) {
  const entries = []
  for (const s of historySessions(options)) entries.push({ kind: s.kind, storageKey: s.storageKey, payload: s.payload })
  const envelope = await m.buildEnvelope({ manifest: { entryCount: entries.length }, entries }, { vaultId, appVersion: 'bench' })
  return new Uint8Array(await (await m.gzipToBlob(JSON.stringify(envelope))).arrayBuffer())
}
