// The outside hosts the athlete side talks to: the phone link's signalling servers and ICE
// servers, the phone app's web address (quick link), the map tiles and the elevation service.
// The shipped values below are the defaults of the `meta` record "net_config"; a stored record is
// laid over them key by key when a receiver, a room, a map or an elevation resolver is made.
// The record carries a relay credential: it is never logged.
import { getDb, getMeta, type DbHandle } from '@/db'

export interface SignalServer {
  host: string
  port: number
  secure: boolean
  path: string
  key: string
}

export interface IceServer {
  urls: string | string[]
  username?: string
  credential?: string
}

export interface NetConfig {
  /** Our own signalling server. */
  signal: SignalServer
  /** The PeerJS library's public signalling server, tried when ours does not know the session. */
  legacySignal: SignalServer
  iceServers: IceServer[]
  /** Web address of the phone app; the quick link appends "?sync=…&k=…". */
  phoneAppUrl: string
  /** Tile address template with {s}, {z}, {x}, {y}; {s} is one of `tileHosts`. */
  tileUrl: string
  tileHosts: string[]
  /** Base address of the elevation service (its path "/v1/elevation" is appended). */
  elevationBase: string
}

export const NET_CONFIG_KEY = 'net_config'

const RELAY_HOST = 'relay.quorvi.app'
export const SHIPPED_TURN_USERNAME = 'relayusr'
export const SHIPPED_TURN_CREDENTIAL = 'hsRelay-4fT8wQ2zN6yV1kPj'

export const DEFAULT_NET_CONFIG: Readonly<NetConfig> = Object.freeze({
  signal: { host: 'signal.quorvi.app', port: 443, secure: true, path: '/peerjs/', key: 'peerjs' },
  legacySignal: { host: '0.peerjs.com', port: 443, secure: true, path: '/', key: 'peerjs' },
  iceServers: [
    { urls: 'stun:stun.l.google.com:19302' },
    { urls: 'stun:stun1.l.google.com:19302' },
    { urls: 'stun:stun.cloudflare.com:3478' },
    {
      urls: [
        `turn:${RELAY_HOST}:3478`,
        `turn:${RELAY_HOST}:3478?transport=tcp`,
        `turns:${RELAY_HOST}:5349`,
        `turns:${RELAY_HOST}:5349?transport=tcp`,
      ],
      username: SHIPPED_TURN_USERNAME,
      credential: SHIPPED_TURN_CREDENTIAL,
    },
  ],
  phoneAppUrl: 'https://app.quorvi.app/',
  tileUrl: 'https://{s}.tile.openstreetmap.org/{z}/{x}/{y}.png',
  tileHosts: ['a', 'b', 'c'],
  elevationBase: 'https://api.open-meteo.com',
})

type Obj = Record<string, unknown>
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v)
const clone = <T>(v: T): T => JSON.parse(JSON.stringify(v)) as T

function readSignal(v: unknown, base: SignalServer): SignalServer {
  if (!isObj(v)) return base
  return {
    host: typeof v.host === 'string' && v.host ? v.host : base.host,
    port: typeof v.port === 'number' && Number.isInteger(v.port) && v.port > 0 && v.port < 65536 ? v.port : base.port,
    secure: typeof v.secure === 'boolean' ? v.secure : base.secure,
    path: typeof v.path === 'string' && v.path ? v.path : base.path,
    key: typeof v.key === 'string' && v.key ? v.key : base.key,
  }
}

function readIce(v: unknown): IceServer[] | null {
  if (!Array.isArray(v)) return null
  const out: IceServer[] = []
  for (const s of v) {
    if (!isObj(s)) continue
    const urls = typeof s.urls === 'string' ? s.urls : Array.isArray(s.urls) ? s.urls.filter((u): u is string => typeof u === 'string') : null
    if (urls === null) continue
    const server: IceServer = { urls }
    if (typeof s.username === 'string') server.username = s.username
    if (typeof s.credential === 'string') server.credential = s.credential
    out.push(server)
  }
  return out
}

/** The shipped defaults with a stored record laid over them by key; unusable values keep the default. */
export function mergeNetConfig(stored: unknown): NetConfig {
  const base = clone(DEFAULT_NET_CONFIG) as NetConfig
  if (!isObj(stored)) return base
  const text = (v: unknown, d: string) => (typeof v === 'string' && v ? v : d)
  return {
    signal: readSignal(stored.signal, base.signal),
    legacySignal: readSignal(stored.legacySignal, base.legacySignal),
    iceServers: readIce(stored.iceServers) ?? base.iceServers,
    phoneAppUrl: text(stored.phoneAppUrl, base.phoneAppUrl),
    tileUrl: text(stored.tileUrl, base.tileUrl),
    tileHosts:
      Array.isArray(stored.tileHosts) && stored.tileHosts.length > 0 && stored.tileHosts.every((h) => typeof h === 'string')
        ? (stored.tileHosts as string[])
        : base.tileHosts,
    elevationBase: text(stored.elevationBase, base.elevationBase).replace(/\/+$/, ''),
  }
}

/** The configuration in force: the stored "net_config" over the defaults; a store failure gives the defaults. */
export async function loadNetConfig(db?: DbHandle): Promise<NetConfig> {
  try {
    return mergeNetConfig(await getMeta(db ?? (await getDb()), NET_CONFIG_KEY))
  } catch {
    return mergeNetConfig(undefined)
  }
}

/** PeerJS options of one of the two signalling servers. */
export function peerOptions(config: NetConfig, legacy: boolean) {
  const s = legacy ? config.legacySignal : config.signal
  return { host: s.host, port: s.port, secure: s.secure, path: s.path, key: s.key, config: { iceServers: clone(config.iceServers) } }
}

/** The address of one tile; the host is chosen by (column + row) mod the number of hosts. */
export function tileUrl(config: Pick<NetConfig, 'tileUrl' | 'tileHosts'>, z: number, x: number, y: number): string {
  const hosts = config.tileHosts.length > 0 ? config.tileHosts : ['']
  const host = hosts[(((x + y) % hosts.length) + hosts.length) % hosts.length]
  return config.tileUrl.replace('{s}', host).replace('{z}', String(z)).replace('{x}', String(x)).replace('{y}', String(y))
}

/**
 * A `meta` record as written into a backup without passphrase: a relay credential other than the
 * shipped one becomes "" (a plain file must not carry a secret the gym set). Other records pass.
 */
export function redactForPlainBackup(row: unknown): unknown {
  if (!isObj(row) || row.key !== NET_CONFIG_KEY || !isObj(row.value) || !Array.isArray(row.value.iceServers)) return row
  const iceServers = row.value.iceServers.map((s) =>
    isObj(s) && typeof s.credential === 'string' && s.credential !== SHIPPED_TURN_CREDENTIAL ? { ...s, credential: '' } : s,
  )
  return { ...row, value: { ...row.value, iceServers } }
}
