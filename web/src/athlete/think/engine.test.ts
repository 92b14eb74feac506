// @vitest-environment node
// The coach report engine over the in-memory core, with a small Ollama-speaking server on the
// loopback address writing the reports.
import { createServer, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { putEntries, putSection, upsertAthlete, type DbHandle } from '@/db'
import { DEFAULT_LLM_CONFIG, type LlmConfig } from '../llm'
import { BACKENDS, resetBackendGlobals } from '@/vault/testing/backends'
import {
  buildBrief,
  buildPrompt,
  generateReport,
  listReports,
  loadThinkData,
  reportFingerprint,
  reportKey,
  thinkDataStamp,
  type ThinkData,
} from './engine'

const TODAY = '2025-06-01'
const V = 'ath-1'

let server: Server
let port = 0
const requests: { url: string; body: Record<string, unknown> }[] = []
let answer = 'Report **ok**'

beforeAll(async () => {
  server = createServer((req, res) => {
    let body = ''
    req.on('data', (c) => (body += c))
    req.on('end', () => {
      requests.push({ url: req.url ?? '', body: body ? JSON.parse(body) : {} })
      res.writeHead(200, { 'Content-Type': 'application/x-ndjson' })
      for (const piece of answer.match(/.{1,4}/gs) ?? []) res.write(JSON.stringify({ message: { content: piece } }) + '\n')
      res.end(JSON.stringify({ done: true }) + '\n')
    })
  })
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r))
  port = (server.address() as AddressInfo).port
})
afterAll(async () => {
  server.closeAllConnections()
  await new Promise((r) => server.close(r))
})
afterEach(() => {
  requests.length = 0
  answer = 'Report **ok**'
  resetBackendGlobals()
})

const config = (): LlmConfig => ({ ...DEFAULT_LLM_CONFIG, headers: {}, enabled: true, baseUrl: `http://127.0.0.1:${port}`, model: 'm1' })

const run = (id: string, day: string, over: Record<string, unknown> = {}) => ({
  kind: 'cardio',
  id,
  startedAt: `${day}T07:00:00.000Z`,
  updatedAt: `${day}T09:00:00.000Z`,
  payload: { sport: 'run', distanceM: 5000, elapsedSec: 1800 },
  ...over,
})
const lift = (id: string, day: string, over: Record<string, unknown> = {}) => ({
  kind: 'strength',
  id,
  startedAt: `${day}T18:00:00.000Z`,
  payload: { exercises: [] },
  ...over,
})

async function athlete(entries: Record<string, unknown>[], sections: Record<string, unknown> = {}): Promise<{ db: DbHandle; pack: ThinkData }> {
  const db = await BACKENDS[1].open()
  await upsertAthlete(db, V, { displayName: 'Anna Rossi' })
  await putEntries(db, V, entries as never)
  for (const [name, value] of Object.entries(sections)) await putSection(db, V, name, value)
  return { db, pack: await loadThinkData(db, V, TODAY) }
}

const weights = (...list: [string, number][]) => ({ entries: list.map(([dateIso, weightKg]) => ({ dateIso, weightKg })) })
const base = () => [run('r1', '2025-05-20'), run('r2', '2025-05-27'), lift('s1', '2025-05-30')]

describe('briefs', () => {
  it('summary of two runs and a strength session; weight outside the window', async () => {
    const { pack } = await athlete(base(), { weightLog: weights(['2025-04-01', 72.4]) })
    expect(pack.name).toBe('Anna Rossi')
    const b = buildBrief('summary', pack, { windowDays: 28, todayIso: TODAY })
    const lines = b.text.split('\n')
    expect(lines.slice(0, 5)).toEqual([
      'Sessioni nel periodo: 3 (cardio 2, forza 1).',
      'Distanza cardio totale: 10.0 km.',
      'Durata totale: 60 min.',
      'Giorni attivi storici: 3; striscia attuale: 1; record: 1.',
      'Peso corporeo: 72.4 kg (ultima disponibile, fuori dal periodo).',
    ])
    expect(lines[5]).toMatch(/^Readiness: /)
    expect(b).toMatchObject({ dataPoints: 3, dateRange: '2025-05-05 → 2025-06-01', athleteName: 'Anna Rossi', windowDays: 28 })
    const prompt = buildPrompt('summary', { ...b, outputLang: 'English' })
    expect(prompt.split('\n').slice(0, 4)).toEqual(['ATHLETE: Anna Rossi', 'PERIOD: last 28 days (2025-05-05 → 2025-06-01)', '', 'DATA:'])
    expect(buildBrief('performance', pack, { todayIso: TODAY }).text).toContain('Peso corporeo: 72.4 kg (ultima disponibile, fuori dal periodo).')
  })

  it('weight lines: none, and a change inside the window', async () => {
    const none = await athlete(base())
    expect(buildBrief('summary', none.pack, { todayIso: TODAY }).text).toContain('\nPeso corporeo: non disponibile.\n')
    expect(buildBrief('performance', none.pack, { todayIso: TODAY }).text.split('\n')).toEqual([
      'VO2max stimato più recente: 30.8.',
      'Esercizi di forza monitorati: non disponibile.',
      'Analisi VBT disponibili: non disponibile.',
      'Peso corporeo: non disponibile.',
    ])
    const two = await athlete(base(), { weightLog: weights(['2025-05-10', 73], ['2025-05-31', 72.4]) })
    expect(buildBrief('summary', two.pack, { todayIso: TODAY }).text).toContain('Peso corporeo: 72.4 kg (Δ periodo -0.6 kg su 2 misurazioni).')
  })

  it('session brief lists the newest sessions first; a value placeholder is filled once', async () => {
    const { pack } = await athlete(base())
    const lines = buildBrief('session', pack, { todayIso: TODAY }).text.split('\n')
    expect(lines.slice(1)).toEqual(['Ultime sessioni:', '- 2025-05-30: strength', '- 2025-05-27: run', '- 2025-05-20: run'])
    const p = buildPrompt('session', { athleteName: '{text}', windowDays: 7, dateRange: 'x', text: 'T', outputLang: 'Italian' })
    expect(p.startsWith('ATHLETE: {text}\nPERIOD: last 7 days (x)\n\nDATA:\nT\n\n')).toBe(true)
    expect(() => buildPrompt('x', {})).toThrow('unknown prompt type: x')
    expect(() => buildBrief('x', pack)).toThrow('unknown brief type: x')
    expect(() => buildBrief('complete', pack)).toThrow('unknown brief type: complete')
  })

  it('progression: no session in 28 days gives the two lines without a proposal', async () => {
    const { pack } = await athlete([run('old', '2025-03-01'), run('old2', '2025-03-03')])
    const lines = buildBrief('progression', pack, { todayIso: TODAY }).text.split('\n')
    expect(lines).toHaveLength(2)
    expect(lines[0]).toBe(
      'Il gemello digitale non ha una proposta di carico per questo atleta: nessuna proposta è possibile senza un ritmo di allenamento recente da cui partire.',
    )
    expect(lines[1]).toMatch(/^Stato di oggi — CTL: \d+\.\d; TSB: -?\d+\.\d; tempo dall'ultima seduta: 90 giorni; affidabilità dei dati: bassa\.$/)
  })

  it('progression: a new load without a recent tolerated load says so', async () => {
    const runs = [1, 2, 3, 4].map((i) => run(`p${i}`, '2025-05-04', { payload: { sport: 'run', elapsedSec: 3600, avgPaceSec: 360 } }))
    const { pack } = await athlete(runs)
    expect(pack.daily).toEqual([{ day: '2025-05-04', load: 400 }])
    const text = buildBrief('progression', pack, { todayIso: TODAY }).text
    const week1 = text.split('\n').find((l) => l.startsWith('- settimana 1:'))
    expect(week1).toMatch(/^- settimana 1: carico \d+; carico nuovo, senza un carico recente di riferimento; ACWR previsto /)
    expect(text).toContain('Progressione su 4 settimane:')
  })
})

describe('fingerprint', () => {
  it('counts the window, its latest change and its weights; a later session changes it', async () => {
    const entries = [run('r1', '2025-05-20'), run('r2', '2025-05-27'), lift('s1', '2025-05-30', { updatedAt: '2025-05-30T08:00:00.000Z' })]
    const { pack } = await athlete(entries, { weightLog: weights(['2025-05-31', 72.4]) })
    expect(reportFingerprint(pack, 28)).toBe('3|2025-05-30T08:00:00.000Z|w1:72.4')
    const later = await athlete([...entries, run('r3', '2025-05-31')], { weightLog: weights(['2025-05-31', 72.4]) })
    expect(reportFingerprint(later.pack, 28)).not.toBe('3|2025-05-30T08:00:00.000Z|w1:72.4')
    const empty = await athlete([])
    expect(reportFingerprint(empty.pack, 28)).toBe('0||w0:')
  })
})

describe('stamp', () => {
  it.each(BACKENDS.map((b) => [b.name, b] as const))('%s: equals the pack\'s until a record behind it changes', async (_, backend) => {
    const db = await backend.open()
    const samples = Array.from({ length: 50 }, (_, t) => ({ t, hr: 140 + (t % 7), dM: t * 3 }))
    await upsertAthlete(db, V, { displayName: 'Anna Rossi' })
    await putEntries(db, V, [run('r1', '2025-05-20', { hash: 'h1', payload: { sport: 'run', distanceM: 5000, elapsedSec: 1800, samples } })] as never)
    await putSection(db, V, 'weightLog', weights(['2025-05-31', 72.4]))
    const pack = await loadThinkData(db, V, TODAY)
    expect(pack.stamp).toBe(await thinkDataStamp(db, V))
    const changes: (() => Promise<unknown>)[] = [
      () => putEntries(db, V, [run('r1', '2025-05-20', { hash: 'h2' })] as never),
      () => putEntries(db, V, [lift('s1', '2025-05-30')] as never),
      () => putSection(db, V, 'weightLog', weights(['2025-05-31', 72.5])),
      () => putSection(db, V, 'hrv', { entries: [] }),
      () => upsertAthlete(db, V, { displayName: 'Anna Bianchi' }),
    ]
    const seen = new Set([pack.stamp])
    for (const change of changes) {
      await change()
      const now = await thinkDataStamp(db, V)
      expect(seen.has(now)).toBe(false)
      seen.add(now)
      expect((await loadThinkData(db, V, TODAY)).stamp).toBe(now)
    }
  })
})

describe('generating reports', () => {
  it('one session: insufficient, no request, nothing stored', async () => {
    const { db, pack } = await athlete([run('r1', '2025-05-20')])
    expect(await generateReport(db, config(), { data: pack, type: 'summary', windowDays: 28, locale: 'it' })).toEqual({
      status: 'insufficient',
      dataPoints: 1,
    })
    expect(requests).toEqual([])
    expect(await listReports(db, V)).toEqual([])
  })

  it('"summary" twice: the first is archived under its stamp, the second is current', async () => {
    const { db, pack } = await athlete(base())
    const tokens: string[] = []
    const first = await generateReport(db, config(), { data: pack, type: 'summary', locale: 'pt', onToken: (t) => tokens.push(t) })
    expect(first.status).toBe('ok')
    if (first.status !== 'ok') return
    expect(tokens.join('')).toBe('Report **ok**')
    expect(first.record).toMatchObject({
      key: reportKey(V, 'summary', 28),
      vaultId: V,
      type: 'summary',
      windowDays: 28,
      markdown: 'Report **ok**',
      model: 'm1',
      dataFingerprint: reportFingerprint(pack, 28),
    })
    expect(first.record.briefText).toBe(buildBrief('summary', pack, { todayIso: TODAY }).text)
    const sent = requests[0].body as { model: string; messages: { role: string; content: string }[] }
    expect(sent.model).toBe('m1')
    expect(sent.messages[0].role).toBe('system')
    expect(sent.messages[1].content).toContain('Write your answer in Brazilian Portuguese,')

    await new Promise((r) => setTimeout(r, 5))
    answer = 'Second'
    const second = await generateReport(db, config(), { data: pack, type: 'summary', locale: 'xx' })
    expect((requests[1].body as { messages: { content: string }[] }).messages[1].content).toContain('Write your answer in English,')
    const list = await listReports(db, V)
    expect(list.map((r) => [r.key, r.archived ?? false, r.markdown])).toEqual([
      [reportKey(V, 'summary', 28), false, 'Second'],
      [`${V}::think::arch::summary::28::${first.record.generatedAt}`, true, 'Report **ok**'],
    ])
    expect(second.status).toBe('ok')
  })

  it('a failing server gives the error; the stored report stays', async () => {
    const { db, pack } = await athlete(base())
    await generateReport(db, config(), { data: pack, type: 'readiness' })
    const bad = { ...config(), baseUrl: `http://127.0.0.1:${port}/nowhere` }
    const failing = {
      testConnection: async () => ({ ok: true as const, version: null }),
      listModels: async () => [],
      generate: async () => {
        throw new Error('llm/http-500')
      },
    }
    expect(await generateReport(db, bad, { data: pack, type: 'readiness', provider: failing })).toEqual({ status: 'error', error: 'llm/http-500' })
    expect((await listReports(db, V)).map((r) => r.markdown)).toEqual(['Report **ok**'])
    expect(await generateReport(db, { ...config(), baseUrl: '' }, { data: pack, type: 'readiness' })).toEqual({
      status: 'error',
      error: 'llm/no-base-url',
    })
  })
})
