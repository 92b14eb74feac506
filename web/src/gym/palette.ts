// Colours and icons of the gym screens: membership statuses, agenda item kinds, page areas and
// member avatars, and the small functions that apply them.
import { themeColor } from '@/theme'

export const NEUTRAL_COLOR = '#64748b'

export const STATUS_COLORS: Readonly<Record<string, string>> = Object.freeze({
  active: '#34d399',
  suspended: '#fbbf24',
  expired: '#fb7185',
  exhausted: '#fb7185',
  future: '#38bdf8',
  cancelled: NEUTRAL_COLOR,
})

export const KIND_COLORS: Readonly<Record<string, string>> = Object.freeze({
  generic: '#94a3b8',
  appointment: '#38bdf8',
  gym_event: '#a78bfa',
  task: '#34d399',
  subscription_expiry: '#fbbf24',
  certificate_expiry: '#f472b6',
  lesson: '#fb923c',
})

export const KIND_ICONS: Readonly<Record<string, string>> = Object.freeze({
  generic: 'star',
  appointment: 'people',
  gym_event: 'home',
  task: 'bell',
  subscription_expiry: 'card',
  certificate_expiry: 'shield',
  lesson: 'dumbbell',
})

/** The agenda's conflict mark. */
export const CONFLICT_COLOR = '#f472b6'

export interface AreaStyle {
  color: string
  icon: string
}

export const AREA_STYLES: Readonly<Record<string, AreaStyle>> = Object.freeze({
  home: { color: '#2dd4bf', icon: 'home' },
  agenda: { color: '#38bdf8', icon: 'calendar' },
  visits: { color: '#34d399', icon: 'login' },
  members: { color: '#a78bfa', icon: 'people' },
  plans: { color: '#fbbf24', icon: 'tag' },
  courses: { color: '#fb923c', icon: 'dumbbell' },
  rooms: { color: '#94a3b8', icon: 'box' },
  report: { color: '#22d3ee', icon: 'chart' },
})

export const AVATAR_COLORS: readonly string[] = Object.freeze([
  '#2dd4bf',
  '#38bdf8',
  '#a78bfa',
  '#f472b6',
  '#fbbf24',
  '#34d399',
  '#fb7185',
  '#22d3ee',
])

function entry<T>(table: Readonly<Record<string, T>>, key: unknown): T | undefined {
  return typeof key === 'string' && Object.hasOwn(table, key) ? table[key] : undefined
}

/** An agenda item's own colour, else its kind's, else the generic one. */
export function itemColor(item: { color?: string | null; kind?: string | null } | null | undefined): string {
  return item?.color || entry(KIND_COLORS, item?.kind) || KIND_COLORS.generic
}

export function statusColor(status: unknown): string {
  return entry(STATUS_COLORS, status) ?? NEUTRAL_COLOR
}

/** Style that hands a colour to the `--rail` variable of the item's side rail. */
export function railStyle(color: string): Record<string, string> {
  return { '--rail': color }
}

/** The avatar colour of a member id; a value that is not a number counts as 0. */
export function memberColor(id: unknown): string {
  const n = Number(id)
  const i = Number.isFinite(n) ? Math.floor(Math.abs(n)) % AVATAR_COLORS.length : 0
  return AVATAR_COLORS[i]
}

function firstChar(name: unknown): string {
  const s = typeof name === 'string' ? name.trim() : ''
  return s ? [...s][0] : ''
}

/** First letters of the trimmed names in upper case; "?" when both are blank. */
export function memberInitials(first: unknown, last: unknown): string {
  const initials = `${firstChar(first)}${firstChar(last)}`.toUpperCase()
  return initials || '?'
}

/** Tinted chip: the colour with alpha `a1` as background, `a2` as border, and as text adapted to the theme. */
export function chipStyle(color: string, a1 = '26', a2 = '55'): Record<string, string> {
  return { background: `${color}${a1}`, borderColor: `${color}${a2}`, color: themeColor(color) }
}

/** Red when full, amber from 80 % of the seats, else green. */
export function occupancyColor(booked: number, capacity: number): string {
  if (booked >= capacity) return '#fb7185'
  if (booked >= 0.8 * capacity) return '#fbbf24'
  return '#34d399'
}
