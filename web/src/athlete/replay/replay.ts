// The pieces of the route replay that do not draw: the track with long stops squeezed out, the
// playback clock with its km-marker holds, map tiles of the route's box, and recording the canvas
// as a WebM video that is shared or downloaded.
import { triggerDownload } from '@/vault/exportVault'
import { haversineM } from '../models/trainingLoad'
import { isNum, isObj, text } from '../models/num'
import { loadNetConfig, tileUrl, type NetConfig } from '../net'
import { TILE_ATTRIBUTION } from '../tiles'

export const REPLAY_SIZE = 1080
export const TILE_SIZE = 256
export const MAX_TILES = 64
export const MIN_ZOOM = 3
export const MAX_ZOOM = 18
export const STOP_GAP_MS = 10_000
export const STOP_KEPT_MS = 1000
export const MARKER_HOLD_SEC = 1
export const MARKER_POP_SEC = 0.4
export const CAMERA_ZOOM = 2.2
export const INTRO_SEC = 1.5
export const VIDEO_FPS = 30
export const DURATIONS: readonly number[] = Object.freeze([15, 30, 60])
export const DEFAULT_DURATION = 30
export const WORLD_BACKGROUND = '#1a232e'
export const VIDEO_TYPES: readonly string[] = Object.freeze(['video/webm;codecs=vp9', 'video/webm;codecs=vp8', 'video/webm'])

export interface TrackPoint {
  lat: number
  lng: number
  alt: number | null
  /** Replay time (epoch ms, long stops shortened). */
  ts: number
  /** Recorded time (epoch ms). */
  realTs: number
}

/** The points with a finite `ts`; every stop longer than `gap` ms lasts 1 s of replay time. */
export function compressPauses(points: readonly unknown[], gap = STOP_GAP_MS): TrackPoint[] {
  const kept = (points ?? []).filter((p): p is Record<string, unknown> & { ts: number } => isObj(p) && isNum(p.ts))
  const point = (p: Record<string, unknown> & { ts: number }, ts: number): TrackPoint => ({
    lat: p.lat as number,
    lng: p.lng as number,
    alt: isNum(p.alt) ? p.alt : null,
    ts,
    realTs: p.ts,
  })
  if (kept.length < 2) return kept.map((p) => point(p, p.ts))
  let offset = 0
  return kept.map((p, i) => {
    if (i > 0) {
      const step = p.ts - kept[i - 1].ts
      if (step > gap) offset += step - STOP_KEPT_MS
    }
    return point(p, p.ts - offset)
  })
}

/** Index of the last point whose replay time is at most `target` (the track is in time order). */
function segmentAt(track: readonly TrackPoint[], target: number): number {
  let lo = 0
  let hi = track.length - 1
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1
    if (track[mid].ts <= target) lo = mid
    else hi = mid - 1
  }
  return lo
}

/** Recorded milliseconds since the start at replay time t (ms since the first point). */
export function realElapsed(track: readonly TrackPoint[], t: number): number {
  if (track.length === 0) return 0
  const first = track[0]
  const last = track[track.length - 1]
  const target = first.ts + t
  if (target <= first.ts) return 0
  if (target >= last.ts) return last.realTs - first.realTs
  const i = segmentAt(track, target)
  const a = track[i]
  const b = track[Math.min(i + 1, track.length - 1)]
  const f = b.ts > a.ts ? (target - a.ts) / (b.ts - a.ts) : 0
  return a.realTs + f * (b.realTs - a.realTs) - first.realTs
}

/** The position at replay time `ts` (epoch ms), interpolated; null for an empty track. */
export function positionAt(track: readonly TrackPoint[], ts: number): { lat: number; lng: number; alt: number | null } | null {
  if (track.length === 0) return null
  const first = track[0]
  const last = track[track.length - 1]
  const at = (p: TrackPoint) => ({ lat: p.lat, lng: p.lng, alt: p.alt })
  if (ts <= first.ts) return at(first)
  if (ts >= last.ts) return at(last)
  const i = segmentAt(track, ts)
  const a = track[i]
  const b = track[i + 1]
  const f = b.ts > a.ts ? (ts - a.ts) / (b.ts - a.ts) : 0
  const alt = a.alt !== null && b.alt !== null ? a.alt + f * (b.alt - a.alt) : (a.alt ?? b.alt)
  return { lat: a.lat + f * (b.lat - a.lat), lng: a.lng + f * (b.lng - a.lng), alt }
}

/** The sample nearest to `seconds` (the earliest of equals); the first one when none has a time. */
export function sampleNearest(samples: readonly unknown[], seconds: number): { paceSec: number | null; hr: number | null; distM: number | null } | null {
  const list = (samples ?? []).map((s) => (isObj(s) ? s : {}))
  if (list.length === 0) return null
  let best: Record<string, unknown> | null = null
  let bestGap = Infinity
  for (const s of list) {
    if (!isNum(s.t)) continue
    const gap = Math.abs(s.t - seconds)
    if (gap < bestGap) {
      best = s
      bestGap = gap
    }
  }
  const s = best ?? list[0]
  const v = (x: unknown) => (isNum(x) ? x : null)
  return { paceSec: v(s.paceSec), hr: v(s.hr), distM: v(s.dM) }
}

export interface BBox {
  minLat: number
  maxLat: number
  minLng: number
  maxLng: number
}

/** The box of the points with finite coordinates; null when there are none. */
export function boundingBox(points: readonly unknown[]): BBox | null {
  let box: BBox | null = null
  for (const p of points ?? []) {
    if (!isObj(p) || !isNum(p.lat) || !isNum(p.lng)) continue
    if (!box) box = { minLat: p.lat, maxLat: p.lat, minLng: p.lng, maxLng: p.lng }
    else {
      box.minLat = Math.min(box.minLat, p.lat)
      box.maxLat = Math.max(box.maxLat, p.lat)
      box.minLng = Math.min(box.minLng, p.lng)
      box.maxLng = Math.max(box.maxLng, p.lng)
    }
  }
  return box
}

/** Web Mercator tile coordinates without the floor. */
export const tileX = (lng: number, z: number) => ((lng + 180) / 360) * 2 ** z
export const tileY = (lat: number, z: number) => {
  const phi = (lat * Math.PI) / 180
  return ((1 - Math.log(Math.tan(phi) + 1 / Math.cos(phi)) / Math.PI) / 2) * 2 ** z
}

/** The tiles of the box at zoom z, with one tile of margin all round. */
export function tileRange(bbox: BBox, zoom: number): { xMin: number; xMax: number; yMin: number; yMax: number } {
  return {
    xMin: Math.floor(tileX(bbox.minLng, zoom)) - 1,
    xMax: Math.floor(tileX(bbox.maxLng, zoom)) + 1,
    yMin: Math.floor(tileY(bbox.maxLat, zoom)) - 1,
    yMax: Math.floor(tileY(bbox.minLat, zoom)) + 1,
  }
}

const tileCount = (r: ReturnType<typeof tileRange>) => (r.xMax - r.xMin + 1) * (r.yMax - r.yMin + 1)

/** The deepest zoom from 3 whose range holds at most `maxTiles` tiles (3 at least; 12 without a box). */
export function pickTileZoom(bbox: BBox | null | undefined, maxTiles = MAX_TILES): number {
  if (!bbox) return 12
  let zoom = MIN_ZOOM
  for (let z = MIN_ZOOM; z <= MAX_ZOOM; z++) {
    if (tileCount(tileRange(bbox, z)) > maxTiles) break
    zoom = z
  }
  return zoom
}

export interface TileWorld {
  canvas: HTMLCanvasElement
  project: (lat: number, lng: number) => { x: number; y: number }
  worldW: number
  worldH: number
  zoom: number
  originX: number
  originY: number
}

function loadTile(src: string): Promise<HTMLImageElement | null> {
  return new Promise((resolve) => {
    const img = new Image()
    // Anonymous cross-origin: the canvas stays clean, so it can still be recorded.
    img.crossOrigin = 'anonymous'
    img.onload = () => resolve(img)
    img.onerror = () => resolve(null)
    img.src = src
  })
}

/** The tiles of the box drawn once into an offscreen canvas; tiles that fail leave the background. */
export async function buildTileCanvas(bbox: BBox, zoom: number, config?: Pick<NetConfig, 'tileUrl' | 'tileHosts'>): Promise<TileWorld> {
  const cfg = config ?? (await loadNetConfig())
  const r = tileRange(bbox, zoom)
  const cols = r.xMax - r.xMin + 1
  const rows = r.yMax - r.yMin + 1
  const canvas = document.createElement('canvas')
  canvas.width = cols * TILE_SIZE
  canvas.height = rows * TILE_SIZE
  const ctx = canvas.getContext('2d')
  if (ctx) {
    ctx.fillStyle = WORLD_BACKGROUND
    ctx.fillRect(0, 0, canvas.width, canvas.height)
  }
  const n = 2 ** zoom
  const jobs: Promise<void>[] = []
  for (let x = r.xMin; x <= r.xMax; x++) {
    for (let y = r.yMin; y <= r.yMax; y++) {
      // The margin can reach past the world's edge: no such tile exists.
      if (x < 0 || y < 0 || x >= n || y >= n) continue
      jobs.push(
        loadTile(tileUrl(cfg, zoom, x, y)).then((img) => {
          if (img && ctx) ctx.drawImage(img, (x - r.xMin) * TILE_SIZE, (y - r.yMin) * TILE_SIZE)
        }),
      )
    }
  }
  await Promise.all(jobs)
  if (ctx) {
    ctx.fillStyle = 'rgba(0,0,0,0.5)'
    ctx.fillRect(canvas.width - 150, canvas.height - 18, 150, 18)
    ctx.fillStyle = '#ffffff'
    ctx.font = '12px sans-serif'
    ctx.textBaseline = 'alphabetic'
    ctx.fillText(TILE_ATTRIBUTION, canvas.width - 144, canvas.height - 5)
  }
  const originX = r.xMin * TILE_SIZE
  const originY = r.yMin * TILE_SIZE
  return {
    canvas,
    project: (lat, lng) => ({ x: tileX(lng, zoom) * TILE_SIZE - originX, y: tileY(lat, zoom) * TILE_SIZE - originY }),
    worldW: canvas.width,
    worldH: canvas.height,
    zoom,
    originX,
    originY,
  }
}

export interface KmMarker {
  km: number
  lat: number
  lng: number
  /** Replay ms since the track's start. */
  t: number
}

/** Cumulative metres at each track point; a step that is not finite counts 0. */
export function cumulativeDistance(track: readonly TrackPoint[]): number[] {
  const out: number[] = []
  let sum = 0
  track.forEach((p, i) => {
    if (i > 0) {
      const d = haversineM(track[i - 1].lat, track[i - 1].lng, p.lat, p.lng)
      if (Number.isFinite(d)) sum += d
    }
    out.push(sum)
  })
  return out
}

/** One marker per whole km of the track, placed and timed by interpolation on its segment. */
export function kmMarkers(track: readonly TrackPoint[], cum: readonly number[]): KmMarker[] {
  const out: KmMarker[] = []
  if (track.length === 0) return out
  const total = cum[cum.length - 1]
  let i = 1
  for (let k = 1; k * 1000 <= total; k++) {
    const goal = k * 1000
    while (i < cum.length - 1 && cum[i] < goal) i++
    const a = track[i - 1]
    const b = track[i]
    const span = cum[i] - cum[i - 1]
    const f = span > 0 ? (goal - cum[i - 1]) / span : 0
    out.push({ km: k, lat: a.lat + f * (b.lat - a.lat), lng: a.lng + f * (b.lng - a.lng), t: a.ts + f * (b.ts - a.ts) - track[0].ts })
  }
  return out
}

/** Metres covered at replay time t (ms since the start), interpolated. */
export function distanceAt(track: readonly TrackPoint[], cum: readonly number[], t: number): number {
  if (track.length === 0) return 0
  const target = track[0].ts + t
  if (target <= track[0].ts) return 0
  if (target >= track[track.length - 1].ts) return cum[cum.length - 1]
  const i = segmentAt(track, target)
  const a = track[i]
  const b = track[i + 1]
  const f = b.ts > a.ts ? (target - a.ts) / (b.ts - a.ts) : 0
  return cum[i] + f * (cum[i + 1] - cum[i])
}

export interface Timeline {
  /** Track time, ms of replay time since the start. */
  trackMs: number
  /** The marker being held, or null. */
  marker: KmMarker | null
  /** 0 → 1 within the first 0.4 s of a hold. */
  pop: number
}

/**
 * Track time at playback second p of a replay that lasts `seconds` (plus 1 s per marker) over a
 * route of `durationMs` replay milliseconds: the camera moves at a constant rate between markers
 * and stands still for 1 s on each.
 */
export function timelineAt(p: number, durationMs: number, seconds: number, markers: readonly Pick<KmMarker, 't'>[]): Timeline {
  const rate = seconds > 0 ? durationMs / seconds : 0
  let position = 0
  let v = 0
  for (const m of markers) {
    const leg = rate > 0 ? (m.t - v) / rate : 0
    if (p <= position + leg) return { trackMs: v + (p - position) * rate, marker: null, pop: 0 }
    position += leg
    v = m.t
    if (p <= position + MARKER_HOLD_SEC) return { trackMs: m.t, marker: m as KmMarker, pop: Math.min(1, (p - position) / MARKER_POP_SEC) }
    position += MARKER_HOLD_SEC
  }
  return { trackMs: Math.min(durationMs, v + (p - position) * rate), marker: null, pop: 0 }
}

/** The label scale of a marker: 1.9 at the start of its hold, 1 once popped. */
export const popScale = (pop: number) => 1 + 0.9 * (1 - pop) ** 2

export interface SeriesRange {
  points: [number, number][]
  min: number
  max: number
}

/** A chart series with its value range widened by 10 % each way (1 when flat; 0 to 1 when empty). */
export function seriesRange(points: [number, number][]): SeriesRange {
  if (points.length === 0) return { points, min: 0, max: 1 }
  let min = Infinity
  let max = -Infinity
  for (const [, v] of points) {
    min = Math.min(min, v)
    max = Math.max(max, v)
  }
  const pad = max - min === 0 ? 1 : (max - min) * 0.1
  return { points, min: min - pad, max: max + pad }
}

/** The video's file name: "replay-<sport>-<YYYYMMDD>.webm". */
export function replayFileName(sport: string, startedAt: string): string {
  return `replay-${sport}-${text(startedAt ?? '').slice(0, 10).replace(/-/g, '')}.webm`
}

function supportedType(): string | null {
  if (typeof MediaRecorder === 'undefined' || typeof MediaRecorder.isTypeSupported !== 'function') return null
  return VIDEO_TYPES.find((t) => MediaRecorder.isTypeSupported(t)) ?? null
}

/** Whether this browser can record a canvas as WebM. */
export function canRecord(): boolean {
  if (typeof HTMLCanvasElement === 'undefined' || typeof HTMLCanvasElement.prototype.captureStream !== 'function') return false
  return supportedType() !== null
}

/** Records the canvas for `durationMs`; `promise` gives the video once the recorder stops. */
export function recordCanvas(canvas: HTMLCanvasElement, options: { fps?: number; durationMs: number }): { stop: () => void; promise: Promise<Blob> } {
  const type = supportedType() ?? 'video/webm'
  const stream = canvas.captureStream(options.fps ?? VIDEO_FPS)
  const recorder = new MediaRecorder(stream, { mimeType: type })
  const chunks: Blob[] = []
  let timer: ReturnType<typeof setTimeout> | null = null
  const stop = () => {
    if (timer !== null) clearTimeout(timer)
    timer = null
    if (recorder.state !== 'inactive') recorder.stop()
  }
  const promise = new Promise<Blob>((resolve, reject) => {
    recorder.ondataavailable = (e) => {
      if (e.data && e.data.size > 0) chunks.push(e.data)
    }
    recorder.onstop = () => {
      for (const track of stream.getTracks()) track.stop()
      resolve(new Blob(chunks, { type }))
    }
    recorder.onerror = (e) => {
      for (const track of stream.getTracks()) track.stop()
      reject(e)
    }
  })
  recorder.start()
  timer = setTimeout(stop, Math.max(0, options.durationMs))
  return { stop, promise }
}

/** Offers the video to the share sheet when the browser can share it; else (or when refused) downloads it. */
export async function shareOrDownload(blob: Blob, fileName: string): Promise<{ shared: boolean }> {
  const nav = typeof navigator !== 'undefined' ? (navigator as Navigator & { canShare?: (d: ShareData) => boolean }) : null
  if (nav && typeof nav.share === 'function' && typeof nav.canShare === 'function' && typeof File !== 'undefined') {
    const file = new File([blob], fileName, { type: blob.type })
    try {
      if (nav.canShare({ files: [file] })) {
        await nav.share({ files: [file] })
        return { shared: true }
      }
    } catch {
      // Refused or cancelled: the download follows.
    }
  }
  await triggerDownload(blob, fileName)
  return { shared: false }
}
