// Day keys and the duration, distance and pace texts of the athlete screens.

/** The day key of a timestamp: its first ten characters, no time-zone conversion; '' for a non-text. */
export function isoDay(timestamp: unknown): string {
  return typeof timestamp === 'string' ? timestamp.slice(0, 10) : ''
}

const pad2 = (n: number) => String(n).padStart(2, '0')

/** "H:MM:SS" from one hour up, else "M:SS"; "–" for a negative or non-finite value. */
export function formatDuration(seconds: unknown): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return '–'
  const total = Math.round(seconds)
  const h = Math.floor(total / 3600)
  const m = Math.floor((total % 3600) / 60)
  const s = total % 60
  return h > 0 ? `${h}:${pad2(m)}:${pad2(s)}` : `${m}:${pad2(s)}`
}

/** Metres as kilometres with two decimals, "–" when not finite. */
export function formatKm(metres: unknown): string {
  if (typeof metres !== 'number' || !Number.isFinite(metres)) return '–'
  return `${(metres / 1000).toFixed(2)} km`
}

/** Seconds per km as "M:SS/km", "–" when not finite or not positive. */
export function formatPace(secPerKm: unknown): string {
  if (typeof secPerKm !== 'number' || !Number.isFinite(secPerKm) || secPerKm <= 0) return '–'
  const total = Math.round(secPerKm)
  return `${Math.floor(total / 60)}:${pad2(total % 60)}/km`
}
