// Exercise names in comparison form and the keyword classifier into the nine muscle groups.
import { isObj } from './num'

export const MUSCLE_GROUPS = Object.freeze([
  'gambe',
  'petto',
  'schiena',
  'spalle',
  'bicipiti',
  'tricipiti',
  'core',
  'full-body',
  'non-classificato',
] as const)

export type MuscleGroup = (typeof MUSCLE_GROUPS)[number]

/** How every view writes a group: its stored key capitalised ("petto" -> "Petto"). */
export function muscleGroupLabel(group: unknown): string {
  const s = typeof group === 'string' ? group : ''
  return s ? s.charAt(0).toUpperCase() + s.slice(1) : s
}

export const MUSCLE_COLORS: Readonly<Record<MuscleGroup, string>> = Object.freeze({
  gambe: '#ff6b35',
  petto: '#4cc9f0',
  schiena: '#a78bfa',
  spalle: '#22d3ee',
  bicipiti: '#f472b6',
  tricipiti: '#34d399',
  core: '#fbbf24',
  'full-body': '#94a3b8',
  'non-classificato': '#64748b',
})

const rows = (group: MuscleGroup, ...keywords: string[]) => keywords.map((k) => [k, group] as const)

/** Keyword → group, in order; the first keyword found in a normalised name decides. */
export const MUSCLE_KEYWORDS: readonly (readonly [string, MuscleGroup])[] = Object.freeze([
  ...rows('gambe', 'leg curl', 'leg extension', 'leg press', 'calf', 'polpacc'),
  ...rows('core', 'leg raise'),
  ...rows('spalle', 'lateral raise', 'estensioni laterali', 'front raise'),
  ...rows('schiena', 'lat machine', 'lat pulldown'),
  ...rows('tricipiti', 'bench dip'),
  ...rows('bicipiti', 'bicip', 'bicep'),
  ...rows('tricipiti', 'tricip', 'tricep', 'pushdown', 'skull', 'dip'),
  ...rows('petto', 'panca', 'bench', 'spinte', 'chest', 'croci', 'pec ', 'fly'),
  ...rows('gambe', 'squat', 'affondi', 'lunge', 'stacco', 'deadlift', 'pressa', 'hamstring', 'quad', 'glute', 'gambe'),
  ...rows('spalle', 'alzate', 'overhead', 'shoulder', 'delt', 'spalle', 'raise'),
  ...rows('schiena', 'rematore', 'rower', 'row', 'vogatore', 'trazioni', 'pulldown', 'pullup', 'chin', 'pull', 'lat'),
  ...rows('bicipiti', 'curl'),
  ...rows('core', 'crunch', 'plank', 'addominali', 'sit up', ' abs', 'core'),
  ...rows('full-body', 'burpee', 'clean', 'snatch', 'thruster'),
])

function asText(v: unknown): string {
  if (v === null || v === undefined) return ''
  try {
    return String(v)
  } catch {
    return ''
  }
}

/** Comparison form: no accents, lower case, no parenthesised parts, only a–z, 0–9 and single blanks. */
export function normalizeExerciseName(name: unknown): string {
  return asText(name)
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '')
    .toLowerCase()
    .replace(/\([^)]*\)/g, ' ')
    .replace(/[^a-z0-9]+/g, ' ')
    .trim()
    .replace(/ +/g, ' ')
}

/** Group of an exercise: the user's correction of its normalised name, else the keyword table. */
export function muscleGroupOf(name: unknown, overrides: unknown = {}): MuscleGroup {
  const n = normalizeExerciseName(name)
  if (n === '') return 'non-classificato'
  if (isObj(overrides) && Object.hasOwn(overrides, n)) return overrides[n] as MuscleGroup
  for (const [kw, group] of MUSCLE_KEYWORDS) if (n.includes(kw)) return group
  return 'non-classificato'
}

export function muscleColor(group: unknown): string {
  return typeof group === 'string' && Object.hasOwn(MUSCLE_COLORS, group)
    ? MUSCLE_COLORS[group as MuscleGroup]
    : MUSCLE_COLORS['non-classificato']
}
