// The core's whole-backup file commands (`backup_*`) faked for tests of the page: files are
// written with the page's own writer and read with its reader, over a gym document the test keeps.
// Reading a file prepares its restore with the core's checks (an athlete across others, a record
// the store refuses, a gym document the import refuses); the restore replaces the gym document and
// every store.
import { checkStorable, KEY_PATHS, MAX_DOC_BYTES, STORES, type StoreName } from '@/db'
import { gzipToBlob } from '../crypto'
import { isVaultError } from '../errors'
import { sealEnvelope } from '../exportVault'
import { base64ToBytes, bytesToBase64 } from '../hash'
import { readEnvelope, type JsonObject } from '../parse'

const DASHBOARD_RULES = {
  format: 'quorvi.dashboardBackup',
  versions: [1, 2, 3],
  verifyPlainChecksum: true,
  checkCipherNames: false,
  gzipPlaintext: true,
} as const

const STORE_NAMES = Object.values(STORES) as StoreName[]

type Stores = Record<StoreName, unknown[]>

/** Where the fake file commands find the gym data and put a restored one. */
export interface FakeGym {
  get(): unknown
  /** Replaces the gym data, or throws the import's error. */
  set(document: unknown): void
  /** Throws the import's error for a document it would refuse. */
  check?(document: unknown): void
}

export interface FakeCoreOptions {
  /** The core's bound on a file's text, given small by tests in place of its own. */
  maxTextBytes?: number
  /** The largest record the store takes (the store's bound unless a test gives a smaller one). */
  maxDocBytes?: number
  /** A store's records as `db_get_all` answers them, for an export that names the stores to read. */
  readStore?: (name: string) => Promise<unknown>
  /** Makes every store hold exactly the given records (a restore's work). */
  replaceStores?: (stores: Stores) => void
}

/** The refusal the core answers for the first record it would not restore, or null. */
function recordRefusal(stores: Stores, maxDocBytes: number): { code: string; message: string } | null {
  for (const name of STORE_NAMES) {
    for (const [i, row] of stores[name].entries()) {
      const message = `documento non accettato in ${name} (elemento ${i + 1})`
      try {
        checkStorable(row, maxDocBytes)
      } catch (e) {
        return { code: String((e as { code?: unknown }).code), message }
      }
      const key = row !== null && typeof row === 'object' ? (row as Record<string, unknown>)[KEY_PATHS[name]] : undefined
      if (typeof key !== 'string' && !Number.isSafeInteger(key)) return { code: 'db/missing-key', message }
      if (name === 'athletes' && typeof key === 'string' && key.includes('::')) return { code: 'vault/malformed', message }
    }
  }
  return null
}

const GYM_TABLES = ['crm_settings', 'plans', 'members', 'medical_certificates', 'subscriptions', 'subscription_suspensions', 'crm_rooms', 'crm_instructors', 'crm_courses', 'agenda_series', 'agenda_exceptions', 'crm_bookings', 'crm_devices', 'crm_visits']

interface Reading {
  reading: Record<string, unknown>
  crm: unknown
  stores: Stores
}

/**
 * The core's `backup_*` commands, by name, over a kept gym document: files are written with the
 * page's own writer and read with its reader, so that tests of the page see the protocol.
 */
export function fakeBackupCommands(
  gym: FakeGym,
  { maxTextBytes, maxDocBytes = MAX_DOC_BYTES, readStore = async () => [], replaceStores = () => {} }: FakeCoreOptions = {},
): Record<string, (args: Record<string, unknown>) => Promise<unknown>> {
  const files = new Map<string, Uint8Array>()
  const prepared = new Map<string, Reading>()
  let made = 0
  const text = (b64: unknown) => new TextDecoder().decode(base64ToBytes(String(b64)))
  const fileOf = (name: unknown) => {
    const f = files.get(String(name))
    if (!f) throw { code: 'backup/file-sconosciuto', message: 'file del backup non trovato' }
    return f
  }
  const tableCounts = (tables: JsonObject | undefined) =>
    Object.fromEntries(GYM_TABLES.map((t) => [t, tables && typeof tables === 'object' && Array.isArray(tables[t]) ? (tables[t] as unknown[]).length : 0]))
  /** The core's reading of a file, done with the page's reader. */
  const read = async (name: unknown, frase: unknown): Promise<Reading> => {
    const stores = {} as Stores
    try {
      const { envelope, inner } = await readEnvelope(fileOf(name), { passphrase: text(frase), maxTextBytes }, DASHBOARD_RULES)
      const crm = inner.crm as JsonObject | null | undefined
      const tables = crm && typeof crm === 'object' ? (crm.tables as JsonObject | undefined) : undefined
      const members = tables && typeof tables === 'object' ? tables.members : undefined
      const given = inner.stores !== null && typeof inner.stores === 'object' && !Array.isArray(inner.stores) ? (inner.stores as JsonObject) : {}
      for (const store of STORE_NAMES) stores[store] = Array.isArray(given[store]) ? (given[store] as unknown[]).filter((r) => r !== null) : []
      return {
        reading: {
          esito: 'letto',
          ...(envelope.exportedAt === undefined ? {} : { exportedAt: JSON.stringify(envelope.exportedAt) }),
          ...(inner.manifest === undefined ? {} : { manifest: JSON.stringify(inner.manifest) }),
          gym: crm !== undefined && crm !== null,
          soci: Array.isArray(members) ? members.length : 0,
          counts: crm !== undefined && crm !== null ? tableCounts(tables) : {},
          negozi: Object.fromEntries(STORE_NAMES.map((store) => [store, stores[store].length])),
        },
        crm,
        stores,
      }
    } catch (e) {
      if (!isVaultError(e)) return { reading: { esito: 'errore', codice: 'base64', gym: false, soci: 0 }, crm: undefined, stores }
      const versione = e.observedSchemaVersion === undefined ? {} : { versione: JSON.stringify(e.observedSchemaVersion) }
      return { reading: { esito: 'errore', codice: e.code, ...versione, gym: false, soci: 0 }, crm: undefined, stores }
    }
  }
  /** The reading that prepares the restore: a file the restore would refuse is refused here. */
  const prepare = async (name: unknown, frase: unknown): Promise<Record<string, unknown>> => {
    const r = await read(name, frase)
    if (r.reading.esito !== 'letto') return r.reading
    const refused = recordRefusal(r.stores, maxDocBytes)
    if (refused) throw refused
    if (r.crm !== undefined && r.crm !== null) gym.check?.(r.crm)
    const tables = r.crm !== null && typeof r.crm === 'object' ? ((r.crm as JsonObject).tables as JsonObject | undefined) : undefined
    const unknown = Object.entries(tables && typeof tables === 'object' ? tables : {}).filter(([t, rows]) => !GYM_TABLES.includes(t) && Array.isArray(rows) && rows.length > 0)
    const reading = {
      ...r.reading,
      ignorate: [],
      nIgnorate: 0,
      tabelleIgnorate: unknown.map(([t]) => t),
      nTabelleIgnorate: unknown.reduce((n, [, rows]) => n + (rows as unknown[]).length, 0),
    }
    prepared.set(String(name), { ...r, reading })
    return reading
  }
  return {
    async backup_esporta(args) {
      let manifest = String(args.manifest)
      let stores: string
      const asked = args.stores as { negozi?: string[]; dati?: Record<string, string> } | string
      if (typeof asked === 'string') stores = asked
      else {
        // The stores named, read here, the ones given as given; the manifest's counts filled in.
        const records: Record<string, unknown[]> = {}
        const negozi = asked.negozi ?? []
        for (const name of negozi)
          records[name] = asked.dati?.[name] !== undefined ? (JSON.parse(asked.dati[name]) as unknown[]) : (((await readStore(name)) as unknown[] | null) ?? [])
        const counts = Object.fromEntries(negozi.map((name) => [name, records[name].length]))
        const m = JSON.parse(manifest) as Record<string, unknown>
        if ('counts' in m) m.counts = counts
        if ('athleteCount' in m) m.athleteCount = counts.athletes ?? 0
        ;[manifest, stores] = [JSON.stringify(m), JSON.stringify(records)]
      }
      const inner = JSON.parse(`{"manifest":${manifest},"stores":${stores},"crm":${JSON.stringify(gym.get())}}`)
      // As the core writes it: under a passphrase the plaintext compressed, and schema 3.
      const encrypted = text(args.frase) !== ''
      const header = { format: 'quorvi.dashboardBackup', schemaVersion: encrypted ? 3 : 2, appVersion: args.appVersion, exportedAt: args.exportedAt }
      const envelope = await sealEnvelope(header, inner, text(args.frase), { compressPlaintext: encrypted })
      const bytes = new Uint8Array(await (await gzipToBlob(JSON.stringify(envelope))).arrayBuffer())
      const file = `f${++made}`
      files.set(file, bytes)
      return { file, byte: bytes.length }
    },
    async backup_parte(args) {
      const f = fileOf(args.file)
      const from = Number(args.da)
      const part = f.subarray(from, from + 1000)
      return { dati: bytesToBase64(part), fine: from + part.length >= f.length }
    },
    async backup_carica(args) {
      const name = args.file === '' ? `f${++made}` : String(args.file)
      const before = args.file === '' ? new Uint8Array(0) : fileOf(name)
      const more = base64ToBytes(String(args.dati))
      const joined = new Uint8Array(before.length + more.length)
      joined.set(before)
      joined.set(more, before.length)
      files.set(name, joined)
      return { file: name }
    },
    async backup_leggi(args) {
      return prepare(args.file, args.frase)
    },
    async backup_ripristina(args) {
      if (!prepared.has(String(args.file))) {
        const reading = await prepare(args.file, args.frase)
        if (reading.esito !== 'letto') return reading
      }
      const { reading, crm, stores } = prepared.get(String(args.file))!
      prepared.delete(String(args.file))
      if (crm !== undefined && crm !== null) gym.set(crm)
      replaceStores(stores)
      return { ...reading, manifest: undefined }
    },
    async backup_domanda(args) {
      return { aperta: prepared.has(String(args.file)) }
    },
    async backup_chiudi(args) {
      files.delete(String(args.file))
      prepared.delete(String(args.file))
      return null
    },
  }
}
