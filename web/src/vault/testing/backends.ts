// The two back ends that store-touching tests of this folder run on: IndexedDB (fake-indexeddb) and
// the desktop adapter over the recording in-memory core. The desktop one also answers the gym
// commands of a backup, `crm_export`, `crm_import` and `crm_gym_counts`, and the core's file commands `backup_*`,
// from a kept document (the file commands write and read files with the page's own writer and
// reader), so that a test sees in one call log in which order the gym data and the stores were
// written.
import 'fake-indexeddb/auto'
import { IDBFactory } from 'fake-indexeddb'
import { openDb, type DbHandle, type StoreLimits } from '@/db'
import { MemoryCore, type RecordedCall } from '@/db/testing/memoryCore'
import { fakeBackupCommands } from './fakeBackupCore'

const g = globalThis as Record<string, unknown>

export interface Backend {
  name: string
  desktop: boolean
  /**
   * A handle on an empty database, with the store's bounds or smaller ones; `maxTextBytes` bounds
   * a file's text in the desktop's (fake) core as the page's reader is bounded by its options.
   */
  open(limits?: StoreLimits & { maxTextBytes?: number }): Promise<DbHandle>
  /** Every command sent since `open`, in order (desktop only; empty in the browser). */
  calls(): RecordedCall[]
  /** The gym document the fake `crm_import` last took (desktop only). */
  crmDocument(): unknown
}

export const EMPTY_CRM = Object.freeze({ version: 4, tables: { crm_settings: [], members: [] } })


/** Settings of a fresh gym, as the fake `crm_gym_counts` compares the kept document's rows. */
const FRESH_SETTINGS: Record<string, string> = {
  enrollment_fee_cents: '0',
  checkin_pin_enabled: '1',
  checkin_tablet_enabled: '0',
  checkin_attendance_enabled: '0',
  checkin_port: '8787',
  stations_enabled: '0',
}

/** The core's `crm_gym_counts` over a kept gym document. */
function gymCounts(crm: unknown): Record<string, number> {
  const tables = (crm as { tables?: Record<string, unknown> } | null)?.tables ?? {}
  const rows = (t: string) => (Array.isArray(tables[t]) ? (tables[t] as unknown[]) : [])
  const settings = rows('crm_settings').filter((r) => {
    const { key, value } = r as { key?: string; value?: string }
    return typeof key === 'string' && key in FRESH_SETTINGS && value !== FRESH_SETTINGS[key]
  }).length
  return {
    members: rows('members').length,
    plans: rows('plans').length,
    courses: rows('crm_courses').length,
    rooms: rows('crm_rooms').length,
    instructors: rows('crm_instructors').length,
    events: rows('agenda_series').length,
    passes: rows('crm_visits').length,
    devices: rows('crm_devices').length,
    settings,
  }
}

function desktop(): Backend {
  let core = new MemoryCore()
  let crm: unknown = EMPTY_CRM
  const clone = <T>(v: T): T => JSON.parse(JSON.stringify(v))
  const checkGym = (data: { version?: unknown } | undefined) => {
    if (!data || ![1, 2, 3, 4].includes(data.version as number)) {
      throw { code: 'crm/invalid-input', message: 'versione del backup CRM sconosciuta' }
    }
  }
  const importGym = (data: { version?: unknown } | undefined) => {
    checkGym(data)
    crm = clone(data)
  }
  const fakeGym = { get: () => crm, set: (d: unknown) => importGym(d as { version?: unknown }), check: (d: unknown) => checkGym(d as { version?: unknown }) }
  let backupCommands = fakeBackupCommands(fakeGym)
  const invoke = async (cmd: string, args: Record<string, unknown> = {}) => {
    if (Object.hasOwn(backupCommands, cmd)) {
      core.calls.push({ cmd, args: clone(args) })
      return backupCommands[cmd](args)
    }
    if (cmd !== 'crm') return core.invoke(cmd, args)
    core.calls.push({ cmd, args: clone(args) })
    const sub = args.cmd
    if (sub === 'crm_export') return clone(crm)
    if (sub === 'crm_gym_counts') return gymCounts(crm)
    if (sub === 'crm_import') {
      importGym((args.args as { data?: { version?: unknown } } | undefined)?.data)
      return null
    }
    throw { code: 'crm/unknown-command', message: `operazione sconosciuta: ${String(sub)}` }
  }
  return {
    name: 'desktop adapter',
    desktop: true,
    async open(limits) {
      core = new MemoryCore()
      crm = EMPTY_CRM
      backupCommands = fakeBackupCommands(fakeGym, {
        maxTextBytes: limits?.maxTextBytes,
        maxDocBytes: limits?.maxDocBytes,
        readStore: (store) => core.invoke('db_get_all', { store }),
        replaceStores: (stores) => core.replaceAll(stores),
      })
      g.__QV_FORCE_SQLITE__ = true
      g.__QV_INVOKE__ = invoke
      return openDb(limits)
    },
    calls: () => core.calls,
    crmDocument: () => crm,
  }
}

function browser(): Backend {
  return {
    name: 'IndexedDB',
    desktop: false,
    async open(limits) {
      globalThis.indexedDB = new IDBFactory()
      g.__QV_FORCE_SQLITE__ = false
      // Any command sent in the browser is a fault; the hook makes it visible.
      g.__QV_INVOKE__ = async (cmd: string) => {
        throw new Error(`command sent in the browser: ${cmd}`)
      }
      return openDb(limits)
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
