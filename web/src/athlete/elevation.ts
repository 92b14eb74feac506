// Ground elevation of a live route from the elevation service: points are thinned (closer than
// 25 m dropped), queued (newest 500 kept) and asked in batches of up to 100, one request at a time.
import { DEFAULT_NET_CONFIG } from './net'

export interface RoutePoint {
  lat: number
  lng: number
  /** Cumulative distance from the first kept point, metres. */
  dist: number
}

export interface ResolvedPoint extends RoutePoint {
  alt: number
}

export interface ElevationResolverOptions {
  fetch?: typeof fetch
  /** Base address of the service; "/v1/elevation" is appended. */
  baseUrl?: string
  minGapM?: number
  batchThreshold?: number
  maxBatch?: number
  flushMs?: number
  maxQueue?: number
  timeoutMs?: number
  onResolved?: (points: ResolvedPoint[]) => void
}

export interface ElevationResolver {
  addPoints(pairs: readonly unknown[]): void
  flush(): Promise<void>
  reset(): void
  pending(): number
}

const EARTH_RADIUS_M = 6371000

/** Great-circle distance in metres. */
export function haversineM(lat1: number, lng1: number, lat2: number, lng2: number): number {
  const rad = Math.PI / 180
  const dLat = (lat2 - lat1) * rad
  const dLng = (lng2 - lng1) * rad
  const a = Math.sin(dLat / 2) ** 2 + Math.cos(lat1 * rad) * Math.cos(lat2 * rad) * Math.sin(dLng / 2) ** 2
  return 2 * EARTH_RADIUS_M * Math.asin(Math.min(1, Math.sqrt(a)))
}

/** The request address of one batch: latitudes and longitudes with 6 decimals, joined by ",". */
export function elevationUrl(baseUrl: string, points: readonly { lat: number; lng: number }[]): string {
  const lat = points.map((p) => p.lat.toFixed(6)).join(',')
  const lng = points.map((p) => p.lng.toFixed(6)).join(',')
  return `${baseUrl.replace(/\/+$/, '')}/v1/elevation?latitude=${lat}&longitude=${lng}`
}

/** Climb added by a run of altitudes: each rise of at least 1.5 m between neighbours counts. */
export const MIN_RISE_M = 1.5
export function climbBetween(prev: number | null, next: number): number {
  return prev !== null && next - prev >= MIN_RISE_M ? next - prev : 0
}

const fin = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v)

export function createElevationResolver(options: ElevationResolverOptions = {}): ElevationResolver {
  const doFetch = options.fetch ?? ((...a: Parameters<typeof fetch>) => fetch(...a))
  const baseUrl = options.baseUrl ?? DEFAULT_NET_CONFIG.elevationBase
  const minGapM = options.minGapM ?? 25
  const batchThreshold = options.batchThreshold ?? 20
  const maxBatch = options.maxBatch ?? 100
  const flushMs = options.flushMs ?? 15000
  const maxQueue = options.maxQueue ?? 500
  const timeoutMs = options.timeoutMs ?? 8000

  let queue: RoutePoint[] = []
  let last: { lat: number; lng: number } | null = null
  let cumulative = 0
  let timer: ReturnType<typeof setTimeout> | null = null
  let running: AbortController | null = null
  let generation = 0

  function schedule(): void {
    if (timer !== null || running !== null) return
    timer = setTimeout(() => {
      timer = null
      void flush()
    }, flushMs)
  }

  async function flush(): Promise<void> {
    if (running !== null || queue.length === 0) return
    if (timer !== null) {
      clearTimeout(timer)
      timer = null
    }
    const gen = generation
    const batch = queue.slice(0, maxBatch)
    const ctrl = new AbortController()
    running = ctrl
    const deadline = setTimeout(() => ctrl.abort(), timeoutMs)
    try {
      const res = await doFetch(elevationUrl(baseUrl, batch), { signal: ctrl.signal })
      if (!res.ok) throw new Error(`elevation_http_${res.status}`)
      const body: unknown = await res.json().catch(() => null)
      const elevation = typeof body === 'object' && body !== null ? (body as { elevation?: unknown }).elevation : undefined
      if (!Array.isArray(elevation)) throw new Error('elevation_malformed')
      if (gen !== generation) return
      const sent = new Set(batch)
      queue = queue.filter((p) => !sent.has(p))
      const resolved: ResolvedPoint[] = []
      batch.forEach((p, i) => {
        if (fin(elevation[i])) resolved.push({ ...p, alt: elevation[i] })
      })
      if (resolved.length > 0) options.onResolved?.(resolved)
    } catch (e) {
      if (gen !== generation) return
      console.warn('[live] elevation fetch failed:', e instanceof Error ? e.message : String(e))
    } finally {
      clearTimeout(deadline)
      if (gen === generation) {
        running = null
        if (queue.length > 0) schedule()
      }
    }
  }

  function addPoints(pairs: readonly unknown[]): void {
    for (const pair of Array.isArray(pairs) ? pairs : []) {
      if (!Array.isArray(pair) || !fin(pair[0]) || !fin(pair[1])) continue
      const [lat, lng] = pair as [number, number]
      if (last !== null) {
        const d = haversineM(last.lat, last.lng, lat, lng)
        if (d < minGapM) continue
        cumulative += d
      }
      last = { lat, lng }
      queue.push({ lat, lng, dist: cumulative })
    }
    if (queue.length > maxQueue) queue = queue.slice(queue.length - maxQueue)
    if (queue.length === 0) return
    if (queue.length >= batchThreshold) void flush()
    else schedule()
  }

  function reset(): void {
    generation++
    if (timer !== null) clearTimeout(timer)
    timer = null
    running?.abort()
    running = null
    queue = []
    last = null
    cumulative = 0
  }

  return { addPoints, flush, reset, pending: () => queue.length }
}
