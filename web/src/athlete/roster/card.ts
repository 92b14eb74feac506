// The figures of one athlete's roster card and their texts.
import { cardioProfile } from '../profile'
import { dailyLoads, pmcSeries } from '../models/pmc'
import { readinessFromTsb } from '../models/readiness'
import { summarizeCardio, type CardioSummary } from '../models/cardioSummary'
import { text } from '@/athlete/models/num'

export interface RosterCard {
  sessionCount: number
  strengthCount: number
  cardioCount: number
  cardio: CardioSummary
  ctl: number | null
  tsb: number | null
}

type EntryLike = { kind?: unknown; startedAt?: unknown }

/** Today's UTC date as YYYY-MM-DD. */
export const utcToday = (now: Date = new Date()): string => now.toISOString().slice(0, 10)

export function rosterCard(entries: readonly unknown[], settings: unknown, today: string = utcToday()): RosterCard {
  const dated = entries.filter((e): e is EntryLike => typeof e === 'object' && e !== null && Boolean((e as EntryLike).startedAt))
  const points = pmcSeries(dailyLoads(entries, cardioProfile(settings)), today)
  const last = points.length ? points[points.length - 1] : null
  return {
    sessionCount: dated.length,
    strengthCount: dated.filter((e) => e.kind === 'strength').length,
    cardioCount: dated.filter((e) => e.kind === 'cardio').length,
    cardio: summarizeCardio(dated),
    ctl: last ? last.ctl : null,
    tsb: last ? last.tsb : null,
  }
}

/** The first letters of the first two blank-separated words, in capitals. */
export function initials(name: unknown): string {
  return text(name ?? '')
    .split(/\s+/)
    .filter(Boolean)
    .slice(0, 2)
    .map((w) => w.charAt(0))
    .join('')
    .toUpperCase()
}

/** Kilometres: rounded from 10 up, else one decimal. */
export function rosterKm(metres: number): string {
  const km = metres / 1000
  return `${km >= 10 ? Math.round(km) : km.toFixed(1)} km`
}

const FORM_TONES = { green: 'text-emerald-400', amber: 'text-amber-400', red: 'text-rose-400' } as const

export function formTone(tsb: unknown): string {
  const level = readinessFromTsb(tsb).level
  return level in FORM_TONES ? FORM_TONES[level as keyof typeof FORM_TONES] : ''
}
