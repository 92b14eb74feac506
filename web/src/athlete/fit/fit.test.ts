// @vitest-environment node
import { afterEach, describe, expect, it, vi } from 'vitest'
import { entryRecords, getEntries, putEntries } from '@/db'
import { applyAthleteImport, normalizeEntry, previewAthleteImport, type NormalizedEntry } from '@/vault/imports'
import { BACKENDS, resetBackendGlobals } from '@/vault/testing/backends'
import { referenceFile } from '@/vault/testing/reference'
import { FIT_ERRORS, FitError, applyFitImport, decodeFit, decodeFitInTurns, fitToEntry, fitToEntryInTurns, legacyFitEntryId, previewFitImport } from './import'
import { FitBuilder, RECORD_FIELDS, RUN_START, T, longWalkFile, recordFloodFile, recordsOnlyFile, runFile, semicircles } from './testing'

// The store cases write through a real handle: give them room on a busy machine.
vi.setConfig({ testTimeout: 20_000 })

const codeOf = async (f: () => unknown): Promise<string> => {
  try {
    await f()
    return 'none'
  } catch (e) {
    expect(e).toBeInstanceOf(FitError)
    return (e as FitError).code
  }
}
const entryOf = (bytes: Uint8Array) => fitToEntry(decodeFit(bytes))

describe('decodeFit and fitToEntry', () => {
  it('turns the reference run into a live running session, the same in either byte order', async () => {
    const entry = await entryOf(runFile())
    const p = entry.payload as Record<string, unknown>
    expect([entry.id, entry.kind, entry.storageKey]).toEqual(['fit-84a3d65b09d8980a', 'cardio', 'cardio-session-fit-84a3d65b09d8980a'])
    expect(p).toMatchObject({
      id: 'fit-84a3d65b09d8980a',
      sport: 'running',
      mode: 'live',
      distanceM: 5000,
      elapsedSec: 1800,
      calories: 420,
      avgHr: 152,
      avgCadence: 170,
      avgPaceSec: 360,
      startedAt: '2025-06-01T07:00:00.000Z',
      endedAt: '2025-06-01T07:30:00.000Z',
      source: { app: 'fit-import', device: '1/3121' },
      events: [{ type: 'lap', t: 0, distM: 5000, durationSec: 1800 }],
    })
    const samples = p.samples as Record<string, unknown>[]
    expect(samples.map((s) => s.t)).toEqual([0, 10, 20])
    expect(samples[1]).toEqual({ t: 10, hr: null, vKmh: 10.8, paceSec: 333, cadence: 170, alt: 50, dM: 30 })
    // Without the enhanced fields the plain speed and altitude count.
    expect(samples[0]).toMatchObject({ vKmh: 9.72, alt: 20, hr: 140 })
    const gps = p.gpsPoints as Record<string, number>[]
    expect(gps).toHaveLength(3)
    expect(gps[1].ts).toBe((RUN_START + 10 + 631065600) * 1000)
    expect(gps[1].lat).toBeCloseTo(46.0702, 6)
    expect(gps[1].alt).toBe(50)

    expect(await entryOf(runFile(false))).toEqual(entry)
  })

  it('builds a session from records alone and counts no position as a treadmill', async () => {
    const entry = await entryOf(recordsOnlyFile())
    const p = entry.payload as Record<string, unknown>
    // No session: the first record's time stands for the start (the first form of the id was 'fit-2ecdc0712cc25877').
    expect(entry.id).not.toBe('fit-2ecdc0712cc25877')
    expect(await legacyFitEntryId(decodeFit(recordsOnlyFile()))).toBe('fit-2ecdc0712cc25877')
    expect(p).toMatchObject({ sport: 'other', mode: 'treadmill', distanceM: null, elapsedSec: null, calories: null, avgHr: 122, avgPaceSec: null, endedAt: null, gpsPoints: [] })
    expect(p.startedAt).toBe(new Date((RUN_START + 5 + 631065600) * 1000).toISOString())
    expect((p.source as Record<string, unknown>).device).toBeNull()
  })

  it('refuses broken files with the three codes', async () => {
    const valid = runFile()
    const cut = valid.slice(0, valid.length - 2 - 5)
    const compressed = new FitBuilder().define(0, 20, [[253, T.uint32]]).data(0, [RUN_START]).raw(0x80 | 0x20 | 0, 1, 2).build()
    const noDefinition = new FitBuilder().define(0, 20, [[253, T.uint32]]).raw(3, 0, 0, 0, 0).build()
    const fileIdOnly = new FitBuilder().define(0, 0, [[3, T.uint32z]]).data(0, [5]).build()
    const cases: [string, Uint8Array, string][] = [
      ['a cut last message', cut, FIT_ERRORS.MALFORMED],
      ['11 bytes', valid.slice(0, 11), FIT_ERRORS.MALFORMED],
      ['".FIX"', new FitBuilder().build({ signature: '.FIX' }), FIT_ERRORS.MALFORMED],
      ['an undefined local type', noDefinition, FIT_ERRORS.MALFORMED],
      ['a compressed header after valid messages', compressed, FIT_ERRORS.UNSUPPORTED],
      ['file_id only', fileIdOnly, FIT_ERRORS.EMPTY],
      ['no messages', new FitBuilder().build(), FIT_ERRORS.EMPTY],
    ]
    for (const [name, bytes, code] of cases) expect([name, await codeOf(() => decodeFit(bytes))]).toEqual([name, code])
  })

  it('reads up to the end of a file whose data size runs past it, and only up to the data size', async () => {
    const b = new FitBuilder().define(0, 20, [[253, T.uint32], [3, T.uint8]]).data(0, [RUN_START, 100])
    const long = b.build({ dataSize: 10_000 })
    expect(decodeFit(long.slice(0, long.length - 2)).records).toHaveLength(1)
    // The data size ends before the second record: it is never read.
    const two = new FitBuilder().define(0, 20, [[253, T.uint32], [3, T.uint8]]).data(0, [RUN_START, 100]).data(0, [RUN_START + 1, 101])
    const bytes = two.build()
    const short = two.build({ dataSize: bytes.length - 16 - 6 })
    expect(decodeFit(short).records.map((r) => r.hr)).toEqual([100])
  })

  it('gives no value for invalid, short, unread and non-finite fields, and drops records without time', async () => {
    const b = new FitBuilder(false)
      .define(0, 20, [[253, T.uint32], [0, T.sint32], [1, T.sint32], [3, T.uint8, 3], [5, T.uint32, 2], [2, T.float32], [7, T.string, 4], [6, T.uint16z]])
      .data(0, [RUN_START, semicircles(1), semicircles(2), 99, 500, NaN, 65, 0])
      .data(0, [null, semicircles(1), semicircles(2), 120, null, 7, 65, 1000])
    const d = decodeFit(b.build())
    expect(d.records[0]).toMatchObject({ hr: 99, distanceM: null, altitudeM: null, speedMs: null })
    expect(d.records[1]).toMatchObject({ timestamp: null, hr: 120, speedMs: 1 })
    const p = (await fitToEntry(d)).payload as Record<string, unknown[]>
    expect([p.samples.length, p.gpsPoints.length, p.mode]).toEqual([1, 1, 'live'])
  })

  it('refuses a file past the size or message bound as too large, saying which bound', async () => {
    // The page's bounds scaled down alike: a file of one-byte messages, or of timestamp records,
    // as large as allowed holds far more messages than allowed.
    const limits = { maxBytes: 64 * 1024, maxMessages: 2_000 }
    // A 16-byte record definition + header and CRC; one-byte records, one message each.
    const withMessages = (n: number) => recordFloodFile(16 + 6 + (n - 1))
    const oversized = new Uint8Array(limits.maxBytes + 1)
    oversized.set(recordFloodFile(64))
    const bytes = { what: 'bytes', max: limits.maxBytes }
    const messages = { what: 'messages', max: limits.maxMessages }
    const cases: [string, Uint8Array, unknown][] = [
      ['the largest file of one-byte messages', recordFloodFile(limits.maxBytes), messages],
      ['one byte above the largest file', oversized, bytes],
      ['as many messages as allowed', withMessages(limits.maxMessages), limits.maxMessages - 1],
      ['one message more', withMessages(limits.maxMessages + 1), messages],
      ['timestamp records filling the largest file', recordFloodFile(limits.maxBytes, true), messages],
    ]
    for (const [name, file, want] of cases) {
      let got: unknown
      try {
        got = decodeFit(file, limits).records.length
      } catch (e) {
        const err = e as FitError
        got = err.code === FIT_ERRORS.TOO_LARGE ? err.limit : err.code
      }
      expect([name, got]).toEqual([name, want])
    }
  })

  it('reads a six-day walk of 510,000 records at 1 Hz (5.1 MB) whole under the page\'s bounds, as one session the store keeps', async () => {
    const file = longWalkFile(510_000)
    expect(file.length).toBe(5_100_087)
    const preview = await previewFitImport(await BACKENDS[0].open(), file, 'v1')
    expect(preview.decoded.records).toHaveLength(510_000)
    const p = preview.entry.payload as Record<string, unknown>
    expect([p.sport, p.elapsedSec, (p.samples as unknown[]).length]).toEqual(['walking', 510_000, 510_000])
    expect(preview.status).toBe('new')
  }, 120_000)
  it('read, built and hashed in turns, a long file gives the entry read at once, its hash the merge\'s', async () => {
    const file = longWalkFile(30_000)
    const turns: number[] = []
    const turn = (share: number) => {
      turns.push(share)
      return Promise.resolve()
    }
    const decoded = await decodeFitInTurns(file, turn)
    expect(decoded).toEqual(decodeFit(file))
    const entry = await fitToEntryInTurns(decoded, turn)
    const once = await normalizeEntry('cardio', entry.storageKey, entry.payload)
    expect(entry).toEqual(once)
    expect(entry.hash).toBe(once!.hash)
    // Shares told in order, within 0 to 1.
    expect(turns.length).toBeGreaterThan(5)
    expect(turns.every((s) => s >= 0 && s <= 1)).toBe(true)
  })

  it('reads the last of repeated field numbers, whatever the fields between', () => {
    const fields: [number, number, number?][] = [[253, T.uint32], [3, T.uint8], [7, T.string, 200], [3, T.uint8], [3, T.uint8, 0]]
    const d = decodeFit(new FitBuilder().define(0, 20, fields).data(0, [RUN_START, 90, 0, 91, null]).data(0, [RUN_START + 1]).build())
    expect(d.records.map((r) => [r.timestamp, r.hr])).toEqual([
      [RUN_START, null],
      [RUN_START + 1, null],
    ])
    const kept = decodeFit(new FitBuilder().define(0, 20, fields.slice(0, 4)).data(0, [RUN_START, 90, 0, 91]).build())
    expect(kept.records[0].hr).toBe(91)
  })

  it('ends a session exactly its elapsed milliseconds after its start', async () => {
    // Start and elapsed time whose sum in seconds rounds below the millisecond.
    const cases: [number, number][] = [
      [1558931362, 2993286963],
      [1539253181, 586551732],
      [RUN_START, 1800000],
    ]
    for (const [start, elapsedMs] of cases) {
      const file = new FitBuilder().define(0, 18, [[2, T.uint32], [7, T.uint32]]).data(0, [start, elapsedMs]).build()
      const p = (await entryOf(file)).payload as Record<string, string>
      expect(Date.parse(p.endedAt) - Date.parse(p.startedAt)).toBe(elapsedMs)
    }
  })

  it('makes a time no date can hold a malformed file', async () => {
    const b = new FitBuilder().define(0, 20, [[253, T.float64]]).data(0, [1e300])
    expect(await codeOf(() => entryOf(b.build()))).toBe(FIT_ERRORS.MALFORMED)
  })

  it('treats sport codes and cadence as the table says', async () => {
    const file = (sport: number) =>
      new FitBuilder()
        .define(0, 18, [[2, T.uint32], [5, T.enum]])
        .data(0, [RUN_START, sport])
        .define(1, 20, RECORD_FIELDS)
        .data(1, [RUN_START, null, null, null, 80, null, null, null, null, null])
        .build()
    const got = await Promise.all([1, 11, 2, 5, 255].map(async (s) => (await entryOf(file(s))).payload as Record<string, unknown>))
    expect(got.map((p) => [p.sport, p.avgCadence])).toEqual([
      ['running', 160],
      ['walking', 160],
      ['bike', 80],
      ['other', 80],
      ['other', 80],
    ])
  })
})

afterEach(resetBackendGlobals)

/** A watch's activity without the session message: `n` records a second apart from `start`. */
function sessionless(start: number, n: number, hr = 140, serial = 777): Uint8Array {
  const b = new FitBuilder().define(0, 0, [[1, T.uint16], [2, T.uint16], [3, T.uint32z]]).data(0, [1, 3121, serial])
  b.define(1, 20, [[253, T.uint32], [3, T.uint8], [5, T.uint32]])
  for (let i = 0; i < n; i++) b.data(1, [start + i, hr, i * 300])
  return b.build()
}
const MONDAY = RUN_START
const THURSDAY = RUN_START + 3 * 86400

for (const backend of BACKENDS) {
  describe(`FIT import on ${backend.name}`, () => {
    it('previews a new session, writes it, and a second import of the same file adds nothing', async () => {
      const db = await backend.open()
      const first = await previewFitImport(db, runFile(), 'v1')
      expect(first.summary.createLocal).toBe(1)
      const r1 = await applyFitImport(db, { ...first, fileName: 'device.fit' })
      expect(r1.written).toBe(1)
      const second = await previewFitImport(db, runFile(false), 'v1')
      expect([second.summary.createLocal, second.summary.skip]).toEqual([0, 1])
      const r2 = await applyFitImport(db, { ...second, fileName: 'device.fit' })
      expect(r2.importId).not.toEqual(r1.importId)
      const entries = await getEntries(db, 'v1')
      expect(entries.map((e) => e.id)).toEqual(['fit-84a3d65b09d8980a'])
      const imports = await db.getAll('imports')
      expect(imports.map((i: Record<string, unknown>) => [i.source, i.fileName, i.sport, i.vaultId])).toEqual([
        ['fit', 'device.fit', 'running', 'v1'],
        ['fit', 'device.fit', 'running', 'v1'],
      ])
    })

    it.each([
      ['Monday then Thursday', [MONDAY, THURSDAY]],
      ['Thursday then Monday', [THURSDAY, MONDAY]],
    ])('two activities of one device without the session message stay two: %s', async (_, starts) => {
      const db = await backend.open()
      for (const [i, start] of starts.entries()) {
        const p = await previewFitImport(db, sessionless(start, 30 + i), 'v1')
        expect([p.status, p.summary.createLocal, p.summary.createRemote]).toEqual(['new', 1, i])
        await applyFitImport(db, { ...p, fileName: 'device.fit' })
      }
      const stored = await getEntries(db, 'v1')
      expect(stored.map((e) => e.startedAt).sort()).toEqual([MONDAY, THURSDAY].map((s) => new Date((s + 631065600) * 1000).toISOString()))
      // Each file again: already present, nothing written.
      for (const start of starts) expect((await previewFitImport(db, sessionless(start, 30 + starts.indexOf(start)), 'v1')).status).toBe('present')
    })

    it('refuses as too long a session the store would not keep as one document, writing nothing', async () => {
      const db = await backend.open({ maxDocBytes: 1024 })
      let err: FitError | null = null
      try {
        await previewFitImport(db, runFile(), 'v1')
      } catch (e) {
        err = e as FitError
      }
      expect([err?.code, err?.limit]).toEqual([FIT_ERRORS.TOO_LARGE, { what: 'session', max: 1024 }])
      expect(await getEntries(db, 'v1')).toEqual([])
    })

    if (backend.desktop) {
      // The core keeps a document whose JSON text, as stored, fits the bound: the page counts that
      // text (exactly, for a session's texts and numbers), so a session at the bound imports and
      // one a byte past it is refused before anything is written.
      it('judges a session on its stored text: at the bound it imports, a byte past it is refused', async () => {
        const file = runFile()
        const entry = await fitToEntry(decodeFit(file))
        const size = new TextEncoder().encode(JSON.stringify(entryRecords('v1', [entry])[0])).length
        const refused = await backend.open({ maxDocBytes: size - 1 })
        let err: FitError | null = null
        try {
          await previewFitImport(refused, file, 'v1')
        } catch (e) {
          err = e as FitError
        }
        expect([err?.code, err?.limit]).toEqual([FIT_ERRORS.TOO_LARGE, { what: 'session', max: size - 1 }])
        expect(await getEntries(refused, 'v1')).toEqual([])
        const kept = await backend.open({ maxDocBytes: size })
        const p = await previewFitImport(kept, file, 'v1')
        await applyFitImport(kept, { ...p, fileName: 'device.fit' })
        expect((await getEntries(kept, 'v1')).map((e) => e.hash)).toEqual([entry.hash])
      })
    }

    it('an activity stored under the id that ignored its start keeps it: a re-import is already present', async () => {
      const db = await backend.open()
      const monday = decodeFit(sessionless(MONDAY, 30))
      const legacy = await legacyFitEntryId(monday)
      // Stored as the first form of the import stored it; a Thursday with that id would have replaced it.
      await putEntries(db, 'v1', [await fitToEntry(monday, legacy)])
      const again = await previewFitImport(db, sessionless(MONDAY, 30), 'v1')
      expect([again.status, again.entry.id, again.merged]).toEqual(['present', legacy, []])
      const thursday = await previewFitImport(db, sessionless(THURSDAY, 40), 'v1')
      expect(thursday.status).toBe('new')
      expect(thursday.entry.id).not.toBe(legacy)
    })

    it.each([
      ['the earlier ids stored, then this version’s', true],
      ['this version’s ids stored, then the earlier', false],
    ])('two vaults of one athlete, from an earlier version and this one, hold each activity once: %s', async (_n, earlierFirst) => {
      const db = await backend.open()
      // A run with its session, two activities without one (two devices: the earlier id of each is
      // its device's), and one of the first device at Monday's start with other samples.
      const files = [runFile(), sessionless(MONDAY, 30), sessionless(THURSDAY, 40, 150, 888), sessionless(MONDAY, 30, 160, 999)]
      const decoded = files.map((f) => decodeFit(f))
      const now = await Promise.all(decoded.map((d) => fitToEntry(d)))
      const before = await Promise.all(decoded.map(async (d) => fitToEntry(d, await legacyFitEntryId(d))))
      expect(now.map((e, i) => e.id === before[i].id)).toEqual([true, false, false, false])
      const strength = { kind: 'strength', storageKey: 'diary-s1', payload: { id: 's1', startedAt: '2025-06-03T18:00:00.000Z' } }
      const vault = (entries: NormalizedEntry[]) =>
        referenceFile({ entries: [...entries.map((e) => ({ kind: e.kind, storageKey: e.storageKey, payload: e.payload })), strength] }, { vaultId: 'v1' })
      const [first, second] = earlierFirst ? [before, now] : [now, before]
      await applyAthleteImport(db, await previewAthleteImport(db, vault(first.slice(0, 3))))
      const again = await previewAthleteImport(db, vault(second))
      expect(again.summary).toEqual({ skip: 4, createLocal: 1, createRemote: 0, updateLocal: 0, updateRemote: 0, conflict: 0 })
      expect(again.write.map((e) => e.id)).toEqual([second[3].id])
      expect((await applyAthleteImport(db, again)).written).toBe(1)
      const ids = [...first.slice(0, 3), second[3]].map((e) => e.id)
      expect((await getEntries(db, 'v1')).map((e) => e.id).sort()).toEqual([...ids, 's1'].sort())
      expect((await previewAthleteImport(db, vault(first))).summary).toMatchObject({ skip: 5, createLocal: 0 })
      // A FIT file of each is already present, under the id stored.
      for (const [i, file] of files.slice(0, 3).entries()) {
        const p = await previewFitImport(db, file, 'v1')
        expect([p.status, p.entry.id]).toEqual(['present', ids[i]])
      }
    })

    it('a stored copy of the same id with other data: replaced when older, kept when newer, never "nothing changes" when replaced', async () => {
      const db = await backend.open()
      const file = runFile()
      const own = await fitToEntry(decodeFit(file))
      const copy = (updatedAt: string) => ({ ...own, updatedAt, hash: 'sha256:other', payload: { ...own.payload, calories: 1 } })
      await putEntries(db, 'v1', [copy('2000-01-01T00:00:00.000Z')])
      const older = await previewFitImport(db, file, 'v1')
      expect([older.status, older.merged.map((e) => e.hash)]).toEqual(['replaces', [own.hash]])
      await applyFitImport(db, { ...older, fileName: 'device.fit' })
      expect((await getEntries(db, 'v1'))[0].hash).toBe(own.hash)
      await putEntries(db, 'v1', [copy('2999-01-01T00:00:00.000Z')])
      const newer = await previewFitImport(db, file, 'v1')
      expect([newer.status, newer.merged]).toEqual(['kept', []])
    })
  })
}
