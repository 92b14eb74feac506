// The squad list of the Think Center: one status row per athlete from its data pack, the counts
// above the list, and the filter and sort of the rows.
import { dayNumber, isNum, isObj, arr } from '../models/num'
import { isoDay } from '../format'

export type SquadColour = 'green' | 'amber' | 'red'

export interface SquadReadiness {
  level: string
  label: string
  method?: string
  hrvZ?: number | null
  tsb?: number | null
}

export interface SquadRow {
  vaultId: string
  name: string
  lastActivityDay: string | null
  daysSinceLast: number | null
  isStale: boolean
  sessions7d: number
  weeklyLoad: number[]
  readiness: SquadReadiness
  tsb: number | null
  acwr: number | null
  status: SquadColour
}

export interface SquadSummary {
  totalAthletes: number
  attentionCount: number
  staleCount: number
  byStatus: Record<SquadColour, number>
}

/** What the squad row reads of a data pack. */
export interface SquadPackLike {
  vaultId?: unknown
  name?: unknown
  cardio?: unknown
  strength?: unknown
  daily?: unknown
  pmc?: unknown
  readiness?: unknown
  acwrNow?: unknown
}

export const STALE_DAYS = 7
export const ACWR_RED = 1.5
export const ACWR_AMBER_HIGH = 1.3
export const ACWR_AMBER_LOW = 0.8
export const QUIET_DAYS = 3

/** The days of the pack's sessions (cardio and strength entries with a start). */
function sessionDays(pack: SquadPackLike): string[] {
  const days: string[] = []
  for (const e of [...arr(pack.cardio), ...arr(pack.strength)]) {
    if (!isObj(e) || typeof e.startedAt !== 'string' || !e.startedAt) continue
    const d = isoDay(e.startedAt)
    if (dayNumber(d) !== null) days.push(d)
  }
  return days
}

export function squadStatus(pack: SquadPackLike, today: string): SquadRow {
  const t = dayNumber(today) ?? 0
  const days = sessionDays(pack)
  const lastActivityDay = days.length ? days.reduce((a, b) => (b > a ? b : a)) : null
  const daysSinceLast = lastActivityDay === null ? null : Math.floor(t - (dayNumber(lastActivityDay) as number))
  // An athlete who never trained is as inactive as one who stopped.
  const isStale = daysSinceLast === null || daysSinceLast > STALE_DAYS
  const sessions7d = days.filter((d) => {
    const n = dayNumber(d) as number
    return n > t - 7 && n <= t
  }).length
  const loads = new Map<number, number>()
  for (const d of arr(pack.daily)) {
    if (!isObj(d)) continue
    const n = dayNumber(d.day)
    if (n === null || !isNum(d.load)) continue
    loads.set(n, (loads.get(n) ?? 0) + d.load)
  }
  const weeklyLoad = Array.from({ length: 7 }, (_, i) => loads.get(t - 6 + i) ?? 0)
  const r = pack.readiness
  const readiness: SquadReadiness =
    isObj(r) && typeof r.level === 'string'
      ? { ...(r as object), level: r.level, label: typeof r.label === 'string' ? r.label : '–' }
      : { level: 'unknown', label: '–' }
  const pmc = arr(pack.pmc)
  const last = pmc.length ? pmc[pmc.length - 1] : null
  const tsb = isObj(last) && isNum(last.tsb) ? last.tsb : null
  const acwr = isNum(pack.acwrNow) ? pack.acwrNow : null

  let status: SquadColour = 'green'
  if (isStale || readiness.level === 'red' || (acwr !== null && acwr > ACWR_RED)) status = 'red'
  else if (
    readiness.level === 'amber' ||
    (acwr !== null && (acwr < ACWR_AMBER_LOW || acwr > ACWR_AMBER_HIGH)) ||
    (daysSinceLast !== null && daysSinceLast > QUIET_DAYS)
  )
    status = 'amber'

  return {
    vaultId: typeof pack.vaultId === 'string' ? pack.vaultId : '',
    name: typeof pack.name === 'string' ? pack.name : '—',
    lastActivityDay,
    daysSinceLast,
    isStale,
    sessions7d,
    weeklyLoad,
    readiness,
    tsb,
    acwr,
    status,
  }
}

export function squadSummary(rows: readonly SquadRow[]): SquadSummary {
  const byStatus: Record<SquadColour, number> = { green: 0, amber: 0, red: 0 }
  let staleCount = 0
  for (const r of rows) {
    byStatus[r.status] += 1
    if (r.isStale) staleCount += 1
  }
  return { totalAthletes: rows.length, attentionCount: byStatus.amber + byStatus.red, staleCount, byStatus }
}

export type SquadSortKey = 'lastActivity' | 'readiness' | 'load' | 'name'
export type SquadFilter = 'all' | SquadColour

const READINESS_RANK: Record<string, number> = { red: 0, amber: 1, building: 2, green: 3 }

function sortValue(row: SquadRow, key: string): number | string {
  switch (key) {
    case 'lastActivity':
      return row.daysSinceLast ?? 99999
    case 'readiness': {
      const rank = READINESS_RANK[row.readiness.level] ?? 4
      const z = row.readiness.hrvZ
      const rt = row.readiness.tsb
      const tie = isNum(z) ? z : isNum(rt) ? rt / 100 : 0
      return rank + Math.min(0.49, Math.max(-0.49, tie))
    }
    case 'load':
      return row.weeklyLoad.reduce((a, b) => a + b, 0)
    default:
      return row.name.toLowerCase()
  }
}

/** The rows of one status (or all), sorted ascending by the key, reversed for descending. */
export function squadList(rows: readonly SquadRow[], filter: SquadFilter, key: string, descending: boolean): SquadRow[] {
  const kept = filter === 'all' ? [...rows] : rows.filter((r) => r.status === filter)
  const k = ['lastActivity', 'readiness', 'load', 'name'].includes(key) ? key : 'name'
  const decorated = kept.map((row) => ({ row, v: sortValue(row, k) }))
  decorated.sort((a, b) => (a.v < b.v ? -1 : a.v > b.v ? 1 : 0))
  const out = decorated.map((d) => d.row)
  return descending ? out.reverse() : out
}
