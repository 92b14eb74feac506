// Colour adaptation for the light theme: colours that screens and charts set in code (area and
// status hex colours, chart options) are made readable on a light background.

export type ResolvedTheme = 'dark' | 'light'

/** Minimum contrast against white that an adapted colour reaches. */
export const CONTRAST_TARGET = 4.8

const HEX = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i

function channel(c: number): number {
  const s = c / 255
  return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4
}

/** WCAG 2 relative luminance of an sRGB colour. */
export function luminance(r: number, g: number, b: number): number {
  return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b)
}

export function contrastWithWhite(r: number, g: number, b: number): number {
  return 1.05 / (luminance(r, g, b) + 0.05)
}

const hex2 = (n: number) => n.toString(16).padStart(2, '0')

const cache = new Map<string, string>()

/**
 * In the light theme, a 3- or 6-digit hex colour darkened (channels scaled down in steps of 0.02)
 * until it reaches the contrast target against white. Anything else comes back unchanged.
 */
export function adaptColor(color: string, theme: ResolvedTheme): string {
  if (theme !== 'light' || typeof color !== 'string') return color
  const text = color.trim()
  if (!HEX.test(text)) return color
  let digits = text.slice(1)
  if (digits.length === 3) digits = [...digits].map((d) => d + d).join('')
  const rgb = [0, 2, 4].map((i) => parseInt(digits.slice(i, i + 2), 16))
  const cacheKey = color.toLowerCase()
  const hit = cache.get(cacheKey)
  if (hit !== undefined) return hit
  let current = rgb
  // Integer steps avoid drift from adding 0.02 repeatedly; the factor is (50 - step) / 50.
  for (let step = 0; step < 50; step++) {
    if (contrastWithWhite(current[0], current[1], current[2]) >= CONTRAST_TARGET) break
    const factor = (50 - step) / 50
    current = rgb.map((c) => Math.floor(c * factor + 0.5))
  }
  const out = `#${current.map(hex2).join('')}`
  cache.set(cacheKey, out)
  return out
}

const NEUTRALS: Record<string, string> = {
  '#94a3b8': '#64748b',
  '#cbd5e1': '#475569',
  '#e2e8f0': '#334155',
  '#334155': '#cbd5e1',
  '#475569': '#94a3b8',
}

const WHITE_ALPHA = /^rgba\(\s*255\s*,\s*255\s*,\s*255\s*,\s*([0-9]*\.?[0-9]+)\s*\)$/

/** In the light theme, slate greys and translucent white turned into their light counterparts. */
export function adaptNeutral<T>(value: T, theme: ResolvedTheme): T | string {
  if (theme !== 'light' || typeof value !== 'string') return value
  const text = value.trim().toLowerCase()
  const grey = NEUTRALS[text]
  if (grey) return grey
  const m = WHITE_ALPHA.exec(text)
  if (m) {
    const alpha = Math.min(1, Number(m[1]) * 1.4)
    const rounded = Math.round(alpha * 1000) / 1000
    return `rgba(15,23,42,${String(rounded)})`
  }
  return value
}

function isPlainObject(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === 'object' && Object.getPrototypeOf(v) === Object.prototype
}

/** A deep copy of a chart option with every text passed through adaptNeutral (light theme only). */
export function adaptOption<T>(option: T, theme: ResolvedTheme): T {
  if (theme !== 'light') return option
  const walk = (v: unknown): unknown => {
    if (typeof v === 'string') return adaptNeutral(v, 'light')
    if (Array.isArray(v)) return v.map(walk)
    if (isPlainObject(v)) {
      const out: Record<string, unknown> = {}
      for (const k of Object.keys(v)) out[k] = walk(v[k])
      return out
    }
    return v
  }
  return walk(option) as T
}
