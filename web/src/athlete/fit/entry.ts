// A decoded FIT activity as a cardio session of the same shape as the phone app's, with an id
// derived from the file's content so that the same file always gives the same entry.
import { canonicalPiecesInTurns, sha256Hex, sha256HexOfPieces } from '@/vault/hash'
import { normalizeEntry, type NormalizedEntry } from '@/vault/imports'
import { FIT_EPOCH_OFFSET_SEC, FIT_ERRORS, FitError, type FitActivity, type FitRecord } from './decode'
import { noTurns, phase, type Turn } from '@/services/turns'

export interface FitSample {
  t: number
  hr: number | null
  paceSec: number | null
  vKmh: number | null
  cadence: number | null
  alt: number | null
  dM: number | null
}

export interface FitGpsPoint {
  lat: number
  lng: number
  alt: number | null
  ts: number
}

const SPORTS: Readonly<Record<number, string>> = { 1: 'running', 11: 'walking', 2: 'bike' }

/**
 * ISO text of a FIT time plus a duration in seconds, added in whole milliseconds: summing the
 * seconds first loses the last millisecond of some large sums. A time no `Date` can hold makes the
 * file malformed.
 */
function isoOf(fitSec: number, plusSec = 0): string {
  const d = new Date(Math.trunc((fitSec + FIT_EPOCH_OFFSET_SEC) * 1000) + Math.round(plusSec * 1000))
  if (Number.isNaN(d.getTime())) throw new FitError(FIT_ERRORS.MALFORMED, 'time out of range')
  return d.toISOString()
}

const text = (v: number | string | null | undefined): string => (v == null ? '' : String(v))
const mean = (values: number[]): number | null => (values.length === 0 ? null : values.reduce((a, b) => a + b, 0) / values.length)

const idOf = async (parts: (number | string | null | undefined)[]) => `fit-${(await sha256Hex(parts.map(text).join('|'))).slice(0, 16)}`
const serialOf = (decoded: FitActivity) => decoded.fileId?.serialNumber ?? 0

/**
 * The id of an activity as this program first made it: the device's serial number, the session's
 * start, elapsed time and distance. Without a session (or its start) every activity of a device had
 * the same id, and a second one replaced the first; entries stored under it keep it (the import
 * finds them by it).
 */
export function legacyFitEntryId(decoded: FitActivity): Promise<string> {
  const s = decoded.session
  return idOf([serialOf(decoded), s?.startTime, s?.totalElapsedSec, s?.totalDistanceM])
}

/**
 * The entry id of an activity: as `legacyFitEntryId` when the session gives its start; otherwise the
 * first record's time takes the start's place, and without any time a digest of the records does.
 */
export async function fitEntryId(decoded: FitActivity): Promise<string> {
  const s = decoded.session
  if (s?.startTime != null) return legacyFitEntryId(decoded)
  const first = decoded.records.find((r) => r.timestamp !== null)?.timestamp
  const start = first ?? `records:${await sha256Hex(JSON.stringify(decoded.records))}`
  return idOf([serialOf(decoded), start, s?.totalElapsedSec, s?.totalDistanceM])
}

/** The normalised cardio entry of a decoded activity, under `id` when given (else `fitEntryId`). */
export function fitToEntry(decoded: FitActivity, id?: string): Promise<NormalizedEntry> {
  return fitToEntryInTurns(decoded, noTurns, id)
}

/**
 * `fitToEntry` in many short tasks: `turn` is awaited now and then with the share done, while the
 * samples are built and while the payload is written and hashed a slice at a time (a week at one
 * record a second is 600,000 samples: built, written and hashed at once, seconds of the page's
 * only thread).
 */
export async function fitToEntryInTurns(decoded: FitActivity, turn: Turn, id?: string): Promise<NormalizedEntry> {
  try {
    return await build(decoded, id ?? (await fitEntryId(decoded)), turn)
  } catch (e) {
    if (e instanceof FitError) throw e
    throw new FitError(FIT_ERRORS.MALFORMED, e instanceof Error ? e.message : String(e))
  }
}

async function build(decoded: FitActivity, id: string, turn: Turn): Promise<NormalizedEntry> {
  const session = decoded.session
  const records: FitRecord[] = decoded.records ?? []
  const sportCode = session?.sport ?? null
  const sport = (sportCode !== null && SPORTS[sportCode]) || 'other'
  const doubleCadence = sportCode === 1 || sportCode === 11
  const start = session?.startTime ?? records.find((r) => r.timestamp !== null)?.timestamp ?? 0
  const elapsed = session?.totalElapsedSec ?? null
  const distance = session?.totalDistanceM ?? null

  const samples: FitSample[] = []
  const gpsPoints: FitGpsPoint[] = []
  const building = phase(turn, 0, 0.3)
  for (let i = 0; i < records.length; i++) {
    if ((i & 4095) === 0 && i > 0) {
      const wait = building(i / records.length)
      if (wait) await wait
    }
    const r = records[i]
    if (r.timestamp === null) continue
    const kmh = r.speedMs === null ? null : r.speedMs * 3.6
    samples.push({
      t: r.timestamp - start,
      hr: r.hr,
      paceSec: kmh !== null && kmh > 0 ? Math.round(3600 / kmh) : null,
      vKmh: kmh === null ? null : Math.round(kmh * 1000) / 1000,
      cadence: r.cadence === null ? null : doubleCadence ? r.cadence * 2 : r.cadence,
      alt: r.altitudeM === null ? null : Math.round(r.altitudeM * 10) / 10,
      dM: r.distanceM,
    })
    if (r.lat !== null && r.lng !== null) {
      const ts = (r.timestamp + FIT_EPOCH_OFFSET_SEC) * 1000
      if (!Number.isFinite(ts) || Number.isNaN(new Date(ts).getTime())) throw new FitError(FIT_ERRORS.MALFORMED, 'time out of range')
      gpsPoints.push({ lat: r.lat, lng: r.lng, alt: r.altitudeM, ts })
    }
  }

  const recordHr = mean(records.map((r) => r.hr).filter((v): v is number => v !== null))
  const cadence = mean(samples.map((s) => s.cadence).filter((v): v is number => v !== null))
  const events = decoded.laps
    .filter((l) => l.startTime !== null)
    .map((l) => ({ type: 'lap', t: (l.startTime as number) - start, distM: l.totalDistanceM, durationSec: l.totalElapsedSec }))
  const fileId = decoded.fileId
  const part = (v: number | null) => (v === null ? '?' : String(v))

  const payload = {
    id,
    sport,
    mode: records.some((r) => r.lat !== null && r.lng !== null) ? 'live' : 'treadmill',
    distanceM: distance,
    elapsedSec: elapsed,
    calories: session?.totalCalories ?? null,
    avgHr: session?.avgHr ?? (recordHr === null ? null : Math.round(recordHr)),
    avgCadence: cadence === null ? null : Math.round(cadence),
    avgPaceSec: distance !== null && distance > 0 && elapsed !== null ? Math.round(elapsed / (distance / 1000)) : null,
    startedAt: isoOf(start),
    endedAt: elapsed === null ? null : isoOf(start, elapsed),
    events,
    samples,
    gpsPoints,
    source: { app: 'fit-import', device: fileId ? `${part(fileId.manufacturer)}/${part(fileId.product)}` : null },
  }
  // The payload's hash as the merge makes it (`canonicalJson`), its text written and hashed in turns.
  const pieces = await canonicalPiecesInTurns(payload, phase(turn, 0.3, 0.7))
  const hash = `sha256:${await sha256HexOfPieces(pieces, phase(turn, 0.7, 1))}`
  const entry = await normalizeEntry('cardio', `cardio-session-${id}`, payload, hash)
  if (!entry) throw new FitError(FIT_ERRORS.MALFORMED, 'no entry')
  return entry
}
