// The core's whole-backup file commands (`backup_*`) faked for tests of the page: files are
// written with the page's own writer and read with its reader, over a gym document the test keeps.
import { gzipToBlob } from '../crypto'
import { isVaultError } from '../errors'
import { sealEnvelope } from '../exportVault'
import { base64ToBytes, bytesToBase64 } from '../hash'
import { readEnvelope, type JsonObject } from '../parse'

const DASHBOARD_RULES = {
  format: 'quorvi.dashboardBackup',
  versions: [1, 2],
  verifyPlainChecksum: true,
  checkCipherNames: false,
  gzipPlaintext: false,
} as const

/** Where the fake file commands find the gym data and put a restored one. */
export interface FakeGym {
  get(): unknown
  /** Replaces the gym data, or throws the import's error. */
  set(document: unknown): void
}

/**
 * The core's `backup_*` commands, by name, over a kept gym document: files are written with the
 * page's own writer and read with its reader, so that tests of the page see the protocol.
 */
export function fakeBackupCommands(
  gym: FakeGym,
  /** The core's bound on a file's text, given small by tests in place of its own. */
  maxTextBytes?: number,
  /** A store's records as `db_get_all` answers them, for an export that names the stores to read. */
  readStore: (name: string) => Promise<unknown> = async () => [],
): Record<string, (args: Record<string, unknown>) => Promise<unknown>> {
  const files = new Map<string, Uint8Array>()
  let made = 0
  const text = (b64: unknown) => new TextDecoder().decode(base64ToBytes(String(b64)))
  const fileOf = (name: unknown) => {
    const f = files.get(String(name))
    if (!f) throw { code: 'backup/file-sconosciuto', message: 'file del backup non trovato' }
    return f
  }
  const GYM_TABLES = ['crm_settings', 'plans', 'members', 'medical_certificates', 'subscriptions', 'subscription_suspensions', 'crm_rooms', 'crm_instructors', 'crm_courses', 'agenda_series', 'agenda_exceptions', 'crm_bookings', 'crm_devices', 'crm_visits']
  const tableCounts = (tables: JsonObject | undefined) =>
    Object.fromEntries(GYM_TABLES.map((t) => [t, tables && typeof tables === 'object' && Array.isArray(tables[t]) ? (tables[t] as unknown[]).length : 0]))
  /** The core's reading of a file, done with the page's reader. */
  const read = async (name: unknown, frase: unknown) => {
    try {
      const { envelope, inner } = await readEnvelope(fileOf(name), { passphrase: text(frase), maxTextBytes }, DASHBOARD_RULES)
      const crm = inner.crm as JsonObject | null | undefined
      const tables = crm && typeof crm === 'object' ? (crm.tables as JsonObject | undefined) : undefined
      const members = tables && typeof tables === 'object' ? tables.members : undefined
      return {
        reading: {
          esito: 'letto',
          ...(envelope.exportedAt === undefined ? {} : { exportedAt: JSON.stringify(envelope.exportedAt) }),
          ...(inner.manifest === undefined ? {} : { manifest: JSON.stringify(inner.manifest) }),
          ...(inner.stores === undefined ? {} : { stores: JSON.stringify(inner.stores) }),
          gym: crm !== undefined && crm !== null,
          soci: Array.isArray(members) ? members.length : 0,
          counts: crm !== undefined && crm !== null ? tableCounts(tables) : {},
        },
        crm,
      }
    } catch (e) {
      if (!isVaultError(e)) return { reading: { esito: 'errore', codice: 'base64', gym: false, soci: 0 }, crm: undefined }
      const versione = e.observedSchemaVersion === undefined ? {} : { versione: JSON.stringify(e.observedSchemaVersion) }
      return { reading: { esito: 'errore', codice: e.code, ...versione, gym: false, soci: 0 }, crm: undefined }
    }
  }
  return {
    async backup_esporta(args) {
      let manifest = String(args.manifest)
      let stores: string
      const asked = args.stores as { negozi?: string[]; dati?: Record<string, string> } | string
      if (typeof asked === 'string') stores = asked
      else {
        // The stores named, read here, the ones given as given; the manifest's counts filled in.
        const read: Record<string, unknown[]> = {}
        const negozi = asked.negozi ?? []
        for (const name of negozi)
          read[name] = asked.dati?.[name] !== undefined ? (JSON.parse(asked.dati[name]) as unknown[]) : (((await readStore(name)) as unknown[] | null) ?? [])
        const counts = Object.fromEntries(negozi.map((name) => [name, read[name].length]))
        const m = JSON.parse(manifest) as Record<string, unknown>
        if ('counts' in m) m.counts = counts
        if ('athleteCount' in m) m.athleteCount = counts.athletes ?? 0
        ;[manifest, stores] = [JSON.stringify(m), JSON.stringify(read)]
      }
      const inner = JSON.parse(`{"manifest":${manifest},"stores":${stores},"crm":${JSON.stringify(gym.get())}}`)
      const header = { format: 'quorvi.dashboardBackup', schemaVersion: 2, appVersion: args.appVersion, exportedAt: args.exportedAt }
      const envelope = await sealEnvelope(header, inner, text(args.frase))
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
      return (await read(args.file, args.frase)).reading
    },
    async backup_ripristina(args) {
      const { reading, crm } = await read(args.file, args.frase)
      if (reading.esito === 'letto' && crm !== undefined && crm !== null) gym.set(crm)
      return { ...reading, manifest: undefined, stores: undefined }
    },
    async backup_chiudi(args) {
      files.delete(String(args.file))
      return null
    },
  }
}
