// @vitest-environment node
// The FIT reader over hostile bytes: random files, truncations, byte flips and insertions of the
// fixtures go through `decodeFit` then `fitToEntry`; each returns or fails with one of the three
// codes, nothing else. The suite runs a fixed seed; `make fuzz` sets FIT_FUZZ_SECONDS and a fresh
// FIT_FUZZ_SEED for a run bounded in time. Inputs it finds go into the `found` list below.
import fc from 'fast-check'
import { describe, expect, it } from 'vitest'
import { FIT_ERRORS, FitError, decodeFit, fitToEntry } from './import'
import { FitBuilder, T, recordsOnlyFile, runFile } from './testing'

const CODES = new Set<string>(Object.values(FIT_ERRORS))
const SECONDS = Number(process.env.FIT_FUZZ_SECONDS) || 0
const SEED = Number(process.env.FIT_FUZZ_SEED) || 20250601
const RUN_OPTIONS = SECONDS > 0 ? { seed: SEED, numRuns: 1e9, interruptAfterTimeLimit: SECONDS * 1000 } : { seed: SEED, numRuns: 300 }

const fixtures = [runFile(), runFile(false), recordsOnlyFile(), new FitBuilder().define(0, 0, [[3, T.uint32z]]).data(0, [5]).build()]

/** Inputs earlier fuzz runs found, kept as fixtures (hex). */
const found: string[] = []

async function oneInput(bytes: Uint8Array): Promise<void> {
  try {
    await fitToEntry(decodeFit(bytes))
  } catch (e) {
    if (!(e instanceof FitError) || !CODES.has(e.code)) throw new Error(`not a FIT code: ${String(e)}`)
  }
}

const mutated = fc
  .tuple(
    fc.constantFrom(...fixtures),
    fc.array(
      fc.oneof(
        fc.record({ kind: fc.constant('flip' as const), at: fc.nat(), value: fc.integer({ min: 0, max: 255 }) }),
        fc.record({ kind: fc.constant('insert' as const), at: fc.nat(), bytes: fc.uint8Array({ maxLength: 12 }) }),
        fc.record({ kind: fc.constant('cut' as const), at: fc.nat() }),
      ),
      { minLength: 1, maxLength: 6 },
    ),
  )
  .map(([base, edits]) => {
    let b = Uint8Array.from(base)
    for (const e of edits) {
      const at = b.length === 0 ? 0 : e.at % (b.length + 1)
      if (e.kind === 'flip' && at < b.length) b[at] = e.value
      else if (e.kind === 'insert') b = Uint8Array.from([...b.slice(0, at), ...e.bytes, ...b.slice(at)])
      else if (e.kind === 'cut') b = b.slice(0, at)
    }
    return b
  })

/** Random bytes behind a valid header, so the record loop is reached. */
const headed = fc.uint8Array({ maxLength: 400 }).map((body) => {
  const out = new Uint8Array(14 + body.length)
  out.set([14, 0x20, 0, 0, ...new Uint8Array(new Uint32Array([body.length]).buffer), 0x2e, 0x46, 0x49, 0x54, 0, 0], 0)
  out.set(body, 14)
  return out
})

describe('FIT reader under hostile input', () => {
  it('answers an activity or one of the three codes', async () => {
    await fc.assert(
      fc.asyncProperty(fc.oneof(mutated, headed, fc.uint8Array({ maxLength: 64 })), oneInput),
      RUN_OPTIONS,
    )
  }, SECONDS * 1000 + 30_000)

  it('keeps answering for the inputs earlier runs found', async () => {
    for (const hex of found) await oneInput(Uint8Array.from(hex.match(/../g) ?? [], (h) => parseInt(h, 16)))
    expect(true).toBe(true)
  })
})
