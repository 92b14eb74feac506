// The two back ends that store-touching tests of this folder run on: IndexedDB (fake-indexeddb) and
// the desktop adapter over the recording in-memory core. The desktop one also answers the gym
// commands of a backup, `crm_export` and `crm_import`, and the core's file commands `backup_*`,
// from a kept document (the file commands write and read files with the page's own writer and
// reader), so that a test sees in one call log in which order the gym data and the stores were
// written.
import 'fake-indexeddb/auto'
import { IDBFactory } from 'fake-indexeddb'
import { openDb, type DbHandle } from '@/db'
import { MemoryCore, type RecordedCall } from '@/db/testing/memoryCore'
import { gzipToBlob } from '../crypto'
import { isVaultError } from '../errors'
import { sealEnvelope } from '../exportVault'
import { base64ToBytes, bytesToBase64 } from '../hash'
import { readEnvelope, type JsonObject } from '../parse'

const g = globalThis as Record<string, unknown>

export interface Backend {
  name: string
  desktop: boolean
  /** A handle on an empty database. */
  open(): Promise<DbHandle>
  /** Every command sent since `open`, in order (desktop only; empty in the browser). */
  calls(): RecordedCall[]
  /** The gym document the fake `crm_import` last took (desktop only). */
  crmDocument(): unknown
}

export const EMPTY_CRM = Object.freeze({ version: 4, tables: { crm_settings: [], members: [] } })

const DASHBOARD_RULES = {
  format: 'quorvi.dashboardBackup',
  versions: [1, 2],
  verifyPlainChecksum: true,
  checkCipherNames: false,
  gzipPlaintext: false,
} as const

function desktop(): Backend {
  let core = new MemoryCore()
  let crm: unknown = EMPTY_CRM
  let files = new Map<string, Uint8Array>()
  const clone = <T>(v: T): T => JSON.parse(JSON.stringify(v))
  const text = (b64: unknown) => new TextDecoder().decode(base64ToBytes(String(b64)))
  const importGym = (data: { version?: unknown } | undefined) => {
    if (!data || ![1, 2, 3, 4].includes(data.version as number)) {
      throw { code: 'crm/invalid-input', message: 'versione del backup CRM sconosciuta' }
    }
    crm = clone(data)
  }
  const fileOf = (name: unknown) => {
    const f = files.get(String(name))
    if (!f) throw { code: 'backup/file-sconosciuto', message: 'file del backup non trovato' }
    return f
  }
  /** The core's reading of a file, done with the page's reader. */
  const read = async (name: unknown, frase: unknown) => {
    try {
      const { envelope, inner } = await readEnvelope(fileOf(name), { passphrase: text(frase) }, DASHBOARD_RULES)
      const gym = inner.crm as JsonObject | null | undefined
      const tables = gym && typeof gym === 'object' ? (gym.tables as JsonObject | undefined) : undefined
      const members = tables && typeof tables === 'object' ? tables.members : undefined
      return {
        reading: {
          esito: 'letto',
          ...(envelope.exportedAt === undefined ? {} : { exportedAt: JSON.stringify(envelope.exportedAt) }),
          ...(inner.manifest === undefined ? {} : { manifest: JSON.stringify(inner.manifest) }),
          ...(inner.stores === undefined ? {} : { stores: JSON.stringify(inner.stores) }),
          gym: gym !== undefined && gym !== null,
          soci: Array.isArray(members) ? members.length : 0,
        },
        gym,
      }
    } catch (e) {
      if (!isVaultError(e)) return { reading: { esito: 'errore', codice: 'base64', gym: false, soci: 0 }, gym: undefined }
      const versione = e.observedSchemaVersion === undefined ? {} : { versione: JSON.stringify(e.observedSchemaVersion) }
      return { reading: { esito: 'errore', codice: e.code, ...versione, gym: false, soci: 0 }, gym: undefined }
    }
  }
  const backupCommand = async (cmd: string, args: Record<string, unknown>) => {
    switch (cmd) {
      case 'backup_esporta': {
        const inner = JSON.parse(`{"manifest":${args.manifest},"stores":${args.stores},"crm":${JSON.stringify(crm)}}`)
        const header = { format: 'quorvi.dashboardBackup', schemaVersion: 2, appVersion: args.appVersion, exportedAt: args.exportedAt }
        const envelope = await sealEnvelope(header, inner, text(args.frase))
        const bytes = new Uint8Array(await (await gzipToBlob(JSON.stringify(envelope))).arrayBuffer())
        const file = `f${files.size + 1}`
        files.set(file, bytes)
        return { file, byte: bytes.length }
      }
      case 'backup_parte': {
        const f = fileOf(args.file)
        const from = Number(args.da)
        const part = f.subarray(from, from + 1000)
        return { dati: bytesToBase64(part), fine: from + part.length >= f.length }
      }
      case 'backup_carica': {
        const name = args.file === '' ? `f${files.size + 1}` : String(args.file)
        const before = args.file === '' ? new Uint8Array(0) : fileOf(name)
        const more = base64ToBytes(String(args.dati))
        const joined = new Uint8Array(before.length + more.length)
        joined.set(before)
        joined.set(more, before.length)
        files.set(name, joined)
        return { file: name }
      }
      case 'backup_leggi':
        return (await read(args.file, args.frase)).reading
      case 'backup_ripristina': {
        const { reading, gym } = await read(args.file, args.frase)
        if (reading.esito === 'letto' && gym !== undefined && gym !== null) importGym(gym as { version?: unknown })
        return { ...reading, manifest: undefined, stores: undefined }
      }
      case 'backup_chiudi':
        files.delete(String(args.file))
        return null
    }
    throw `comando sconosciuto: ${cmd}`
  }
  const invoke = async (cmd: string, args: Record<string, unknown> = {}) => {
    if (cmd.startsWith('backup_')) {
      core.calls.push({ cmd, args: clone(args) })
      return backupCommand(cmd, args)
    }
    if (cmd !== 'crm') return core.invoke(cmd, args)
    core.calls.push({ cmd, args: clone(args) })
    const sub = args.cmd
    if (sub === 'crm_export') return clone(crm)
    if (sub === 'crm_import') {
      importGym((args.args as { data?: { version?: unknown } } | undefined)?.data)
      return null
    }
    throw { code: 'crm/unknown-command', message: `operazione sconosciuta: ${String(sub)}` }
  }
  return {
    name: 'desktop adapter',
    desktop: true,
    async open() {
      core = new MemoryCore()
      crm = EMPTY_CRM
      files = new Map()
      g.__QV_FORCE_SQLITE__ = true
      g.__QV_INVOKE__ = invoke
      return openDb()
    },
    calls: () => core.calls,
    crmDocument: () => crm,
  }
}

function browser(): Backend {
  return {
    name: 'IndexedDB',
    desktop: false,
    async open() {
      globalThis.indexedDB = new IDBFactory()
      g.__QV_FORCE_SQLITE__ = false
      // Any command sent in the browser is a fault; the hook makes it visible.
      g.__QV_INVOKE__ = async (cmd: string) => {
        throw new Error(`command sent in the browser: ${cmd}`)
      }
      return openDb()
    },
    calls: () => [],
    crmDocument: () => undefined,
  }
}

export const BACKENDS: Backend[] = [browser(), desktop()]

export function resetBackendGlobals(): void {
  delete g.__QV_FORCE_SQLITE__
  delete g.__QV_INVOKE__
}

/** The bytes of a Blob. */
export async function blobBytes(blob: Blob): Promise<Uint8Array> {
  return new Uint8Array(await blob.arrayBuffer())
}
