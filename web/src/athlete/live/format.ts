import { formatNumber } from '../format'

const pad2 = (n: number) => String(n).padStart(2, '0')

/** "HH:MM:SS" from one hour up, else "MM:SS"; "–" when unknown. */
export function clock(sec: number | null | undefined): string {
  if (typeof sec !== 'number' || !Number.isFinite(sec) || sec < 0) return '–'
  const s = Math.floor(sec)
  const h = Math.floor(s / 3600)
  const m = Math.floor((s % 3600) / 60)
  return h > 0 ? `${pad2(h)}:${pad2(m)}:${pad2(s % 60)}` : `${pad2(m)}:${pad2(s % 60)}`
}

/** "MM:SS" with the minutes not wrapped at the hour. */
export function minutes(sec: number | null | undefined): string {
  if (typeof sec !== 'number' || !Number.isFinite(sec) || sec < 0) return '–'
  const s = Math.floor(sec)
  return `${pad2(Math.floor(s / 60))}:${pad2(s % 60)}`
}

/** Pace from a speed in km/h, "M:SS/km". */
export function paceFromSpeed(kmh: number | null | undefined): string {
  if (typeof kmh !== 'number' || !Number.isFinite(kmh) || kmh <= 0) return '–'
  const s = Math.round(3600 / kmh)
  return `${Math.floor(s / 60)}:${pad2(s % 60)}/km`
}

export const dash = (v: number | null | undefined, digits = 0) => formatNumber(v, digits)
