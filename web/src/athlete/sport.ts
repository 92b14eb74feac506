// The display class of a session: colour, style classes and icon.

export type SportClass = 'runLive' | 'walkLive' | 'runTread' | 'walkTread' | 'bike' | 'cyclette' | 'strength' | 'other'

export interface SportStyle {
  color: string
  text: string
  dot: string
  badge: string
  icon: string
}

export const SPORT_STYLES: Record<SportClass, SportStyle> = {
  runLive: { color: '#34d399', text: 'text-emerald-400', dot: 'bg-emerald-400', badge: 'bg-emerald-400/10 border-emerald-400/30', icon: 'run' },
  walkLive: { color: '#38bdf8', text: 'text-sky-400', dot: 'bg-sky-400', badge: 'bg-sky-400/10 border-sky-400/30', icon: 'walk' },
  runTread: { color: '#f97316', text: 'text-orange-500', dot: 'bg-orange-500', badge: 'bg-orange-500/10 border-orange-500/30', icon: 'run' },
  walkTread: { color: '#f472b6', text: 'text-pink-400', dot: 'bg-pink-400', badge: 'bg-pink-400/10 border-pink-400/30', icon: 'walk' },
  bike: { color: '#2dd4bf', text: 'text-teal-400', dot: 'bg-teal-400', badge: 'bg-teal-400/10 border-teal-400/30', icon: 'bike' },
  cyclette: { color: '#fbbf24', text: 'text-amber-400', dot: 'bg-amber-400', badge: 'bg-amber-400/10 border-amber-400/30', icon: 'bike' },
  strength: { color: '#a78bfa', text: 'text-violet-400', dot: 'bg-violet-400', badge: 'bg-violet-400/10 border-violet-400/30', icon: 'dumbbell' },
  other: { color: '#94a3b8', text: 'text-slate-400', dot: 'bg-slate-400', badge: 'bg-white/[.04] border-white/[.06]', icon: 'run' },
}

interface EntryLike {
  kind?: unknown
  payload?: unknown
}

export function sportClass(entry: EntryLike | null | undefined): SportClass {
  if (!entry) return 'other'
  if (entry.kind === 'strength') return 'strength'
  const payload = (typeof entry.payload === 'object' && entry.payload !== null ? entry.payload : {}) as Record<string, unknown>
  const s = typeof payload.sport === 'string' ? payload.sport.toLowerCase() : ''
  const live = payload.mode === 'live'
  if (s.includes('bike') || s.includes('cycl')) return live ? 'bike' : 'cyclette'
  if (entry.kind !== 'cardio' && s === '') return 'other'
  if (s.includes('walk')) return live ? 'walkLive' : 'walkTread'
  return live ? 'runLive' : 'runTread'
}

export function sportStyle(entry: EntryLike | null | undefined): { color: string; dot: string; badge: string; text: string; icon: string; key: SportClass } {
  const key = sportClass(entry)
  const s = SPORT_STYLES[key] ?? SPORT_STYLES.other
  return { color: s.color, dot: s.dot, badge: s.badge, text: s.text, icon: s.icon, key }
}

export function sportColor(entry: EntryLike | null | undefined): string {
  return SPORT_STYLES[sportClass(entry)].color
}
