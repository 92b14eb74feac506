// The live state of the one session the UI follows: figures, series, route, elevation profile,
// voice. Nothing of it is stored.
import { readonly, shallowReactive } from 'vue'
import { loadNetConfig } from '../net'
import { climbBetween, createElevationResolver, type ElevationResolver, type ResolvedPoint } from '../elevation'
import { createLiveRoom, type LiveError, type LiveRoom, type LiveRoomOptions, type RoomPhase } from './room'
import type { RoomStats } from './stats'

export const SERIES_CAP = 4000
export const JOIN_WINDOW_MS = 900_000

export interface LiveState {
  phase: RoomPhase
  sessionKind: 'strength' | 'cardio' | null
  cardioMode: 'treadmill' | 'live' | null
  latest: RoomStats | null
  series: { t: number[]; hr: (number | null)[]; speedKmh: (number | null)[]; cadence: (number | null)[]; incline: (number | null)[] }
  gpsPoints: [number, number][]
  marker: { lat: number; lng: number } | null
  athleteName: string | null
  micActive: boolean
  micMuted: boolean
  micError: LiveError | null
  peerTalking: boolean
  paused: boolean
  elevProfile: { dist: number[]; alt: number[] }
  elevationGainM: number
}

function fresh(): LiveState {
  return {
    phase: 'idle',
    sessionKind: null,
    cardioMode: null,
    latest: null,
    series: { t: [], hr: [], speedKmh: [], cadence: [], incline: [] },
    gpsPoints: [],
    marker: null,
    athleteName: null,
    micActive: false,
    micMuted: false,
    micError: null,
    peerTalking: false,
    paused: false,
    elevProfile: { dist: [], alt: [] },
    elevationGainM: 0,
  }
}

/** A new list: the old one with the values appended, keeping the last `SERIES_CAP`. */
function capped<T>(list: readonly T[], ...values: T[]): T[] {
  const out = list.concat(values)
  return out.length > SERIES_CAP ? out.slice(out.length - SERIES_CAP) : out
}

// Shallow: every update replaces a list, so a 1 Hz stream never walks 4000 proxied items.
const state = shallowReactive<LiveState>(fresh())
let room: LiveRoom | null = null
let resolver: ElevationResolver | null = null
let lastAlt: number | null = null
let audioSink: HTMLAudioElement | null = null
let remoteStream: MediaStream | null = null
let generation = 0

function reset(): void {
  Object.assign(state, fresh())
  lastAlt = null
}

function onResolved(points: ResolvedPoint[]): void {
  let gain = state.elevationGainM
  for (const p of points) {
    gain += climbBetween(lastAlt, p.alt)
    lastAlt = p.alt
  }
  state.elevProfile = {
    dist: capped(state.elevProfile.dist, ...points.map((p) => p.dist / 1000)),
    alt: capped(state.elevProfile.alt, ...points.map((p) => p.alt)),
  }
  state.elevationGainM = gain
}

function onStats(s: RoomStats): void {
  if (state.sessionKind === null) state.sessionKind = s.kind
  if (state.cardioMode === null && s.kind === 'cardio') state.cardioMode = s.mode ?? 'live'
  state.latest = s
  state.paused = false
  const sr = state.series
  state.series = {
    t: capped(sr.t, s.elapsedSec ?? sr.t.length),
    hr: capped(sr.hr, s.hr),
    speedKmh: capped(sr.speedKmh, s.speedKmh ?? null),
    cadence: capped(sr.cadence, s.cadence ?? null),
    incline: capped(sr.incline, s.incline ?? null),
  }
  if (s.gps) {
    state.gpsPoints = capped(state.gpsPoints, ...s.gps.newPoints)
    if (s.gps.lat !== null && s.gps.lng !== null) state.marker = { lat: s.gps.lat, lng: s.gps.lng }
    resolver?.addPoints(s.gps.newPoints)
  }
}

function playRemote(): void {
  if (!audioSink || !remoteStream) return
  audioSink.srcObject = remoteStream
  void audioSink.play?.()?.catch?.(() => {})
}

function leave(): void {
  generation++
  room?.leave()
  room = null
  resolver?.reset()
  resolver = null
  remoteStream = null
  reset()
}

async function connect(code: string, options: Partial<LiveRoomOptions> & { fetch?: typeof fetch } = {}): Promise<void> {
  leave()
  const gen = generation
  const config = await loadNetConfig()
  if (gen !== generation) return
  resolver = createElevationResolver({ fetch: options.fetch, baseUrl: config.elevationBase, onResolved })
  const r = createLiveRoom({
    retryWindowMs: JOIN_WINDOW_MS,
    retryBackoffMs: 3000,
    ...options,
    onPhase: (p) => gen === generation && (state.phase = p),
    onHello: (from) => {
      if (gen === generation && from.nickname) state.athleteName = from.nickname
    },
    onStats: (s) => gen === generation && onStats(s),
    onGpsSnapshot: (points) => {
      if (gen !== generation) return
      state.gpsPoints = points.slice(-SERIES_CAP)
      resolver?.addPoints(points)
    },
    onPeerPause: (paused) => gen === generation && (state.paused = paused),
    onVoice: (talking) => gen === generation && (state.peerTalking = talking),
    onRemoteAudio: (stream) => {
      if (gen !== generation) return
      remoteStream = stream
      playRemote()
    },
    onMic: (m) => {
      if (gen !== generation) return
      state.micActive = m.active
      state.micMuted = m.muted
      state.micError = m.error
    },
  })
  room = r
  await r.connect(code)
}

export function useLiveSession() {
  return {
    state: readonly(state) as Readonly<LiveState>,
    connect,
    leave,
    toggleMic: () => room?.toggleMic() ?? false,
    setAudioSink: (el: HTMLAudioElement | null) => {
      audioSink = el
      playRemote()
    },
    SERIES_CAP,
  }
}
