// The Think Center over the in-memory core, with a small Ollama-speaking server on the loopback
// address (real fetch) drafting the reports.
import { createServer, type Server, type ServerResponse } from 'node:http'
import type { AddressInfo } from 'node:net'
import { flushPromises } from '@vue/test-utils'
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { putEntries, putMeta, upsertAthlete, type DbHandle } from '@/db'
import { setLocale } from '@/i18n'
import { mountAt, testRouter } from '@/gym/members/testing/record'
import { BACKENDS, resetBackendGlobals } from '@/vault/testing/backends'
import { DEFAULT_LLM_CONFIG } from '@/athlete/llm'
import { listReports, loadThinkData, reportFingerprint, reportKey, saveReport } from '@/athlete/think/engine'
import ThinkCenterView from './ThinkCenterView.vue'

vi.mock('@/athlete/components/uplot', () => ({
  gapped: (v: unknown[]) => v,
  loadUPlot: async () =>
    class {
      destroy() {}
      setData() {}
      setSize() {}
    },
}))

const TODAY = '2025-06-01'
let server: Server
let port = 0
interface Seen {
  url: string
  auth: string | undefined
  body: { messages?: { role: string; content: string }[] }
}
const seen: Seen[] = []
type Reply = (res: ServerResponse, seen: Seen) => void | Promise<void>
let reply: Reply = (res) => stream(res, ['Report'])

function stream(res: ServerResponse, pieces: string[]): void {
  res.writeHead(200, { 'Content-Type': 'application/x-ndjson' })
  for (const p of pieces) res.write(JSON.stringify({ message: { content: p } }) + '\n')
  res.end('{"done":true}\n')
}

beforeAll(async () => {
  server = createServer((req, res) => {
    let body = ''
    req.on('data', (c) => (body += c))
    req.on('end', () => {
      const s = { url: req.url ?? '', auth: req.headers.authorization, body: body ? JSON.parse(body) : {} }
      seen.push(s)
      void reply(res, s)
    })
  })
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r))
  port = (server.address() as AddressInfo).port
})
afterAll(async () => {
  server.closeAllConnections()
  await new Promise((r) => server.close(r))
})
beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] })
  vi.setSystemTime(new Date(`${TODAY}T12:00:00Z`))
  setLocale('en')
})
afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
  seen.length = 0
  reply = (res) => stream(res, ['Report'])
  document.body.innerHTML = ''
  resetBackendGlobals()
})

const run = (id: string, day: string) => ({
  kind: 'cardio',
  id,
  startedAt: `${day}T07:00:00.000Z`,
  payload: { sport: 'run', distanceM: 5000, elapsedSec: 1800 },
})
const V = 'anna'

async function store(llm: Record<string, unknown> | null = { enabled: true }): Promise<DbHandle> {
  const db = await BACKENDS[1].open()
  await upsertAthlete(db, V, { displayName: 'Anna Rossi' })
  await putEntries(db, V, [run('r1', '2025-05-20'), run('r2', '2025-05-27'), run('r3', '2025-05-31')] as never)
  await upsertAthlete(db, 'old', { displayName: 'Archived', archived: true })
  if (llm) await putMeta(db, 'llm_config', { ...DEFAULT_LLM_CONFIG, baseUrl: `http://127.0.0.1:${port}`, model: 'm', ...llm })
  return db
}

/** The store, with a 28-day summary saved for the data as they are (no regeneration due). */
async function storeWithSummary(markdown: string): Promise<DbHandle> {
  const db = await store()
  const pack = await loadThinkData(db, V, TODAY)
  await saveReport(db, {
    key: reportKey(V, 'summary', 28), vaultId: V, type: 'summary', windowDays: 28, markdown, briefText: '', model: 'm',
    generatedAt: '2025-05-30T10:00:00.000Z', dataFingerprint: reportFingerprint(pack, 28),
  })
  return db
}

async function open() {
  const router = testRouter(ThinkCenterView, [{ path: '/think', name: 'think' }])
  const w = await mountAt(router, '/think')
  await flushPromises()
  return { w, router }
}

async function select(w: Awaited<ReturnType<typeof open>>['w']) {
  await w.find(`[data-testid="squad-row"][data-vault="${V}"]`).trigger('click')
  await flushPromises()
}

/** Waits (real time) until the condition holds. */
async function until(cond: () => boolean, ms = 5000): Promise<void> {
  const end = performance.now() + ms
  while (!cond()) {
    if (performance.now() > end) throw new Error('condition not reached')
    await new Promise((r) => setTimeout(r, 10))
    await flushPromises()
  }
}

describe('Think Center', { timeout: 30_000 }, () => {
  it('lists the athletes not archived with their figures; the configuration is read once, at mount', async () => {
    const db = await store()
    const { w } = await open()
    await putMeta(db, 'llm_config', { ...DEFAULT_LLM_CONFIG, enabled: false })
    await select(w)
    expect(w.find('[data-testid="llm-warning"]').exists()).toBe(false)
    expect(w.find('[data-testid="generate"]').attributes('disabled')).toBeUndefined()
    const rows = w.findAll('[data-testid="squad-row"]')
    expect(rows.map((r) => r.attributes('data-vault'))).toEqual([V])
    expect(rows[0].text()).toContain('Anna Rossi')
    expect(rows[0].text()).toContain('1 d ago')
    expect(w.find('[data-testid="think-figures"]').text()).toContain('1')
  })

  it('without a configured server: generate disabled, the warning shown, saved reports readable', async () => {
    const db = await store({ enabled: false })
    const pack = await loadThinkData(db, V, TODAY)
    await saveReport(db, {
      key: reportKey(V, 'summary', 28), vaultId: V, type: 'summary', windowDays: 28, markdown: '- **x**', briefText: '', model: null,
      generatedAt: '2025-05-30T10:00:00.000Z', dataFingerprint: 'old',
    })
    const { w } = await open()
    await select(w)
    expect(w.find('[data-testid="llm-warning"]').exists()).toBe(true)
    expect(w.find('[data-testid="generate"]').attributes('disabled')).toBeDefined()
    expect(w.find('[data-testid="report-text"]').html()).toContain('<li><strong>x</strong></li>')
    expect(w.find('[data-testid="stale-warning"]').exists()).toBe(true)
    expect(reportFingerprint(pack, 28)).not.toBe('old')
  })

  it('streams a report on screen, refuses a second generation meanwhile, stores it', async () => {
    await store()
    let release: () => void = () => {}
    const gate = new Promise<void>((r) => (release = r))
    reply = async (res) => {
      res.writeHead(200, { 'Content-Type': 'application/x-ndjson' })
      res.write(JSON.stringify({ message: { content: '# Title\n' } }) + '\n')
      await gate
      res.end(JSON.stringify({ message: { content: 'more' } }) + '\n{"done":true}\n')
    }
    const { w } = await open()
    await select(w)
    await w.find('[data-testid="generate"]').trigger('click')
    await until(() => w.find('[data-testid="report-text"]').exists())
    expect(w.find('[data-testid="report-text"] h1').text()).toBe('Title')
    expect(w.find('[data-testid="generate"]').text()).toBe('Generating…')
    await w.find('[data-testid="generate"]').trigger('click')
    release()
    await until(() => w.find('[data-testid="generate"]').text() === 'Regenerate')
    expect(seen.filter((s) => s.url === '/api/chat')).toHaveLength(1)
    expect(w.find('[data-testid="report-text"]').text()).toContain('more')
    expect(w.find('[data-testid="generated-on"]').text()).toContain(' · m')
    expect(w.findAll('[data-testid="saved-reports"] li')).toHaveLength(1)
    // The window in the screen's language's own unit ("28 gg" in Italian), never "28g".
    expect(w.find('[data-testid="saved-reports"] li').text()).toContain('28d')
  })

  it('a long finished report is drawn a part at a time, with the pager; copy takes it whole', async () => {
    const db = await store()
    // 360,000 characters in short lines: three parts of at most 128 Ki.
    const lines = Array.from({ length: 18_000 }, (_, i) => `- riga ${String(i).padStart(5, '0')} **ok**`)
    const whole = lines.join('\n')
    // In tokens of a hundred lines each.
    reply = (res) => stream(res, Array.from({ length: lines.length / 100 }, (_, k) => (k === 0 ? '' : '\n') + lines.slice(k * 100, k * 100 + 100).join('\n')))
    const written: string[] = []
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (t: string) => void written.push(t) }, configurable: true })
    const { w } = await open()
    await select(w)
    await w.find('[data-testid="generate"]').trigger('click')
    await until(() => w.find('[data-testid="report-parts"]').exists() && w.find('[data-testid="generate"]').attributes('disabled') === undefined, 60_000)
    expect((await listReports(db, V)).map((r) => r.markdown)).toEqual([whole])
    const drawn = () => w.findAll('[data-testid="report-text"] li').map((li) => li.text())
    const label = () => w.find('[data-testid="page-label"]').text()
    expect(label()).toBe('1 / 3')
    const seenLines: string[] = [...drawn()]
    expect(seenLines[0]).toBe('riga 00000 ok')
    for (const want of ['2 / 3', '3 / 3']) {
      await w.find('[data-testid="page-next"]').trigger('click')
      expect(label()).toBe(want)
      expect(drawn().length).toBeLessThanOrEqual((128 * 1024) / 20)
      seenLines.push(...drawn())
    }
    // Every line once, in order, none cut.
    expect(seenLines).toEqual(lines.map((l) => l.slice(2).replace(/\*\*/g, '')))
    await w.find('[data-testid="copy"]').trigger('click')
    await flushPromises()
    expect(written).toEqual([whole])
  })

  it('a failed, cut, unreadable or empty answer is no report: nothing is stored, the earlier one stays, no copy or export', async () => {
    const db = await storeWithSummary('Earlier')
    const content = (text: string) => JSON.stringify({ message: { content: text } }) + '\n'
    const cases: [string, string][] = [
      // Only a server's own text comes after "LLM error:".
      [content('The beginning of a report') + '{"error":"model runner crashed"}\n', 'LLM error: model runner crashed'],
      [content('First line.\n') + content('Second line.\n'), "The model's server stopped its answer before the end: try again."],
      ['not json\n{"message":5}\n' + content('  ') + '{"done":true}\n', 'The model wrote no answer: try again.'],
      [
        '<!doctype html><title>Router</title><p>Welcome</p>\n',
        "The model's server gave an answer that cannot be understood: check in the settings that the address is that of an Ollama-compatible server.",
      ],
    ]
    const { w } = await open()
    await select(w)
    expect(w.find('[data-testid="copy"]').exists()).toBe(true)
    for (const [body, shown] of cases) {
      reply = (res) => {
        res.writeHead(200, { 'Content-Type': 'application/x-ndjson' })
        res.end(body)
      }
      await w.find('[data-testid="generate"]').trigger('click')
      await until(() => w.find('[data-testid="report-error"]').exists() && w.find('[data-testid="generate"]').attributes('disabled') === undefined)
      expect(w.find('[data-testid="report-error"]').text(), body).toBe(shown)
      expect(w.find('[data-testid="report-text"]').exists(), body).toBe(false)
      expect(w.find('[data-testid="copy"]').exists(), body).toBe(false)
      expect(w.find('[data-testid="report-actions"]').exists(), body).toBe(false)
      expect((await listReports(db, V)).map((r) => [r.markdown, r.archived ?? false]), body).toEqual([['Earlier', false]])
    }
    setLocale('it')
    await flushPromises()
    reply = (res) => {
      res.writeHead(200, { 'Content-Type': 'application/x-ndjson' })
      res.end(content('Tagliata'))
    }
    await w.find('[data-testid="generate"]').trigger('click')
    await until(() => w.find('[data-testid="report-error"]').exists() && w.find('[data-testid="generate"]').attributes('disabled') === undefined)
    expect(w.find('[data-testid="report-error"]').text()).toBe('La risposta del server del modello si è interrotta prima della fine: riprova.')

    // No answer, or the connection broken half way: the server cannot be reached, in the screen's
    // language, never the browser's own words.
    const unreachable: [string, string][] = [
      ['it', "Il server del modello non risponde o ha chiuso la connessione: controlla che sia avviato e che l'indirizzo nelle impostazioni sia giusto, poi riprova."],
      ['de', 'Der Server des Modells ist nicht erreichbar oder hat die Verbindung getrennt: prüfe, ob er läuft und ob seine Adresse in den Einstellungen stimmt, und versuche es dann noch einmal.'],
    ]
    const cuts: Reply[] = [
      (res) => void res.socket?.destroy(),
      async (res) => {
        res.writeHead(200, { 'Content-Type': 'application/x-ndjson' })
        res.write(content('Half a report'))
        await new Promise((r) => setTimeout(r, 15))
        res.socket?.destroy()
      },
    ]
    for (const [lang, shown] of unreachable) {
      setLocale(lang)
      await flushPromises()
      for (const cut of cuts) {
        reply = cut
        await w.find('[data-testid="generate"]').trigger('click')
        await until(() => w.find('[data-testid="report-error"]').exists() && w.find('[data-testid="generate"]').attributes('disabled') === undefined)
        expect(w.find('[data-testid="report-error"]').text(), lang).toBe(shown)
        expect(w.find('[data-testid="report-text"]').exists()).toBe(false)
      }
    }
    expect((await listReports(db, V)).map((r) => r.markdown)).toEqual(['Earlier'])
  })

  it('a stream that ends without a line feed keeps its last line', async () => {
    const db = await store()
    reply = (res) => {
      res.writeHead(200, { 'Content-Type': 'application/x-ndjson' })
      res.write(JSON.stringify({ message: { content: 'Alpha beta g' } }) + '\n')
      res.end(JSON.stringify({ message: { content: 'amma END' }, done: true }))
    }
    const { w } = await open()
    await select(w)
    await w.find('[data-testid="generate"]').trigger('click')
    await until(() => w.find('[data-testid="generate"]').text() === 'Regenerate')
    expect(w.find('[data-testid="report-text"]').text()).toBe('Alpha beta gamma END')
    expect((await listReports(db, V)).map((r) => r.markdown)).toEqual(['Alpha beta gamma END'])
  })

  it('generating right after choosing the athlete: a late refresh of the panel keeps the streamed text', async () => {
    await store()
    let release: () => void = () => {}
    const gate = new Promise<void>((r) => (release = r))
    reply = async (res) => {
      res.writeHead(200, { 'Content-Type': 'application/x-ndjson' })
      res.write(JSON.stringify({ message: { content: 'Prima parte' } }) + '\n')
      await gate
      res.end(JSON.stringify({ message: { content: ' e seconda.' } }) + '\n{"done":true}\n')
    }
    const { w } = await open()
    // The panel's refresh reads the reports slowly; the two clicks come one right after the other.
    const inner = globalThis.__QV_INVOKE__ as (cmd: string, args: Record<string, unknown>) => Promise<unknown>
    let slowReads = 0
    globalThis.__QV_INVOKE__ = (async (cmd: string, args: Record<string, unknown>) => {
      if (args?.store === 'analyses' && cmd !== 'db_put') {
        await new Promise((r) => setTimeout(r, 300))
        slowReads += 1
      }
      return inner(cmd, args)
    }) as typeof globalThis.__QV_INVOKE__
    await w.find(`[data-testid="squad-row"][data-vault="${V}"]`).trigger('click')
    await w.find('[data-testid="generate"]').trigger('click')
    await until(() => w.find('[data-testid="report-text"]').exists())
    // The refresh has answered while the stream waits for its second piece.
    await until(() => slowReads >= 2)
    await flushPromises()
    expect(w.find('[data-testid="report-text"]').text()).toBe('Prima parte')
    release()
    await until(() => w.find('[data-testid="generate"]').text() === 'Regenerate')
    expect(w.find('[data-testid="report-text"]').text()).toBe('Prima parte e seconda.')
    expect(seen[0].body.messages?.[1].content).toMatch(/^ATHLETE: Anna Rossi\n/)
  })

  it('generating right after switching athletes writes about the athlete now selected', async () => {
    const db = await store()
    await upsertAthlete(db, 'bea', { displayName: 'Bea Verdi' })
    await putEntries(db, 'bea', [run('b1', '2025-05-25'), run('b2', '2025-05-30')] as never)
    const { w } = await open()
    await select(w)
    await w.find('[data-testid="squad-row"][data-vault="bea"]').trigger('click')
    await w.find('[data-testid="generate"]').trigger('click')
    await until(() => w.find('[data-testid="generate"]').text() === 'Regenerate')
    expect(seen[0].body.messages?.[1].content).toMatch(/^ATHLETE: Bea Verdi\n/)
    expect((await listReports(db, 'bea')).map((r) => r.key)).toEqual([reportKey('bea', 'summary', 28)])
    expect(await listReports(db, V)).toEqual([])
  })

  it('a report still streaming when another athlete is chosen is stored but stays off that panel', async () => {
    const db = await store()
    await upsertAthlete(db, 'bea', { displayName: 'Bea Verdi' })
    let release: () => void = () => {}
    const gate = new Promise<void>((r) => (release = r))
    reply = async (res) => {
      res.writeHead(200, { 'Content-Type': 'application/x-ndjson' })
      res.write(JSON.stringify({ message: { content: 'Anna, parte uno' } }) + '\n')
      await gate
      res.end(JSON.stringify({ message: { content: ' e due.' } }) + '\n{"done":true}\n')
    }
    const { w } = await open()
    await select(w)
    await w.find('[data-testid="generate"]').trigger('click')
    await until(() => w.find('[data-testid="report-text"]').exists())
    await w.find('[data-testid="squad-row"][data-vault="bea"]').trigger('click')
    await flushPromises()
    release()
    await until(() => !w.find('[data-testid="generate"]').text().startsWith('Generating'))
    await flushPromises()
    expect(w.find('[data-testid="report-text"]').exists()).toBe(false)
    expect(w.find('[data-testid="report-panel"] h2').text()).toContain('Bea Verdi')
    expect((await listReports(db, V)).map((r) => r.markdown)).toEqual(['Anna, parte uno e due.'])
  })

  it('complete report reuses fresh summary and readiness: three requests, parts joined by rules', async () => {
    const db = await store()
    const pack = await loadThinkData(db, V, TODAY)
    const fp = reportFingerprint(pack, 28)
    for (const type of ['summary', 'readiness']) {
      await saveReport(db, {
        key: reportKey(V, type, 28), vaultId: V, type, windowDays: 28, markdown: `saved ${type}`, briefText: 'b', model: 'm',
        generatedAt: '2025-06-01T08:00:00.000Z', dataFingerprint: fp,
      })
    }
    reply = (res) => stream(res, [`new ${seen.length}`])
    const before = BACKENDS[1].calls().length
    const { w } = await open()
    await select(w)
    await w.find('[data-testid="report-type"]').setValue('complete')
    await flushPromises()
    await w.find('[data-testid="generate"]').trigger('click')
    await until(() => w.find('[data-testid="generate"]').text() === 'Regenerate')
    expect(seen).toHaveLength(3)
    // The athlete's pack is computed once for the whole visit (the squad, the panel, the five
    // parts): each use after the opening (choosing the athlete, then the type, the complete report)
    // reads the figures the pages draw once more, to know that nothing changed.
    const reads = BACKENDS[1].calls().slice(before).filter((c) => c.cmd === 'db_entries')
    expect(reads.map((c) => c.args)).toEqual(Array(4).fill({ vaultId: V, kind: '', view: 'figures' }))
    const complete = (await listReports(db, V)).find((r) => r.key === reportKey(V, 'complete', 28))!
    expect(complete.markdown).toBe(
      [
        '# Complete report · Anna Rossi\n\n## Summary\n\nsaved summary',
        '## Readiness\n\nsaved readiness',
        '## Performance\n\nnew 1',
        '## Latest session\n\nnew 2',
        '## Progression\n\nnew 3',
      ].join('\n\n---\n\n'),
    )
    expect(complete).toMatchObject({ type: 'complete', briefText: '', dataFingerprint: fp })
  })

  it('complete report with all five failing: nothing stored, the last error shown', async () => {
    const db = await store()
    let n = 0
    reply = (res) => {
      n += 1
      res.writeHead(500 + n)
      res.end()
    }
    const { w } = await open()
    await select(w)
    await w.find('[data-testid="report-type"]').setValue('complete')
    await w.find('[data-testid="generate"]').trigger('click')
    await until(() => w.find('[data-testid="generate"]').text() === 'Generate report')
    expect(seen).toHaveLength(5)
    expect(await listReports(db, V)).toEqual([])
    // A server error without its own text: no advice about the address or the key.
    expect(w.find('[data-testid="report-error"]').text()).toBe("The model's server failed with error 505: try again; if it keeps failing, look at the server's log.")
  })

  it('the window takes whole days from 7 to 365: another value is refused beside the field, Generate disabled, nothing stored under another window', async () => {
    const db = await storeWithSummary('Four weeks')
    const { w } = await open()
    await select(w)
    const field = w.find('[data-testid="report-window"]')
    const refusal = () => w.find('[data-testid="report-window-error"]')
    const generate = () => w.find('[data-testid="generate"]')
    expect(w.find('[data-testid="report-text"]').text()).toBe('Four weeks')
    for (const value of ['0', '-3', '10.5', '6', '366', '']) {
      await field.setValue(value)
      await field.trigger('change')
      await flushPromises()
      expect(refusal().text(), value).toBe('Enter a whole number of days from 7 to 365.')
      expect(field.attributes('aria-invalid'), value).toBe('true')
      expect(generate().attributes('disabled'), value).toBeDefined()
      // No report belongs to a window that is none.
      expect(w.find('[data-testid="report-text"]').exists(), value).toBe(false)
    }
    await field.setValue('10')
    await field.trigger('change')
    await flushPromises()
    expect(refusal().exists()).toBe(false)
    expect(field.attributes('aria-invalid')).toBeUndefined()
    await generate().trigger('click')
    await until(() => generate().text() === 'Regenerate')
    expect(seen.filter((r) => r.url === '/api/chat')).toHaveLength(1)
    expect((await listReports(db, V)).map((r) => [r.key, r.markdown])).toEqual([
      [reportKey(V, 'summary', 10), 'Report'],
      [reportKey(V, 'summary', 28), 'Four weeks'],
    ])
    await field.setValue('28')
    await field.trigger('change')
    await flushPromises()
    expect(w.find('[data-testid="report-text"]').text()).toBe('Four weeks')
  })

  it('a generation can be stopped, a complete report too: the server is let go, nothing of it is stored but the parts written before, the panel says which', async () => {
    const db = await store()
    let closed = 0
    // Tokens until the client lets the connection go.
    reply = (res) => {
      res.writeHead(200, { 'Content-Type': 'application/x-ndjson' })
      const timer = setInterval(() => res.write(JSON.stringify({ message: { content: 'more ' } }) + '\n'), 5)
      res.on('close', () => {
        clearInterval(timer)
        closed += 1
      })
    }
    const { w } = await open()
    await select(w)
    expect(w.find('[data-testid="stop"]').exists()).toBe(false)
    await w.find('[data-testid="generate"]').trigger('click')
    await until(() => w.find('[data-testid="report-text"]').exists() && w.find('[data-testid="report-text"]').text().includes('more'))
    await w.find('[data-testid="stop"]').trigger('click')
    await until(() => w.find('[data-testid="report-stopped"]').exists() && w.find('[data-testid="generate"]').attributes('disabled') === undefined)
    expect(w.find('[data-testid="report-stopped"]').text()).toBe('Generation stopped: the report being written was not saved.')
    expect(w.find('[data-testid="report-text"]').exists()).toBe(false)
    expect(w.find('[data-testid="report-error"]').exists()).toBe(false)
    expect(w.find('[data-testid="stop"]').exists()).toBe(false)
    await until(() => closed === 1)

    await w.find('[data-testid="report-type"]').setValue('complete')
    await flushPromises()
    await w.find('[data-testid="generate"]').trigger('click')
    await until(() => seen.filter((r) => r.url === '/api/chat').length === 2)
    await w.find('[data-testid="stop"]').trigger('click')
    await until(() => w.find('[data-testid="report-stopped"]').exists() && w.find('[data-testid="generate"]').attributes('disabled') === undefined)
    await until(() => closed === 2)
    // The parts after the stopped one are never asked.
    expect(seen.filter((r) => r.url === '/api/chat')).toHaveLength(2)
    expect(await listReports(db, V)).toEqual([])
    expect(w.find('[data-testid="report-stopped"]').text()).toBe('Generation stopped: the report being written was not saved.')

    // A part written before the stop stays stored on its own, and the sentence says so.
    const endless = reply
    let chats = 0
    reply = (res, s) => (++chats === 1 ? stream(res, ['Summary part']) : endless(res, s))
    await w.find('[data-testid="generate"]').trigger('click')
    await until(() => seen.filter((r) => r.url === '/api/chat').length === 4)
    await w.find('[data-testid="stop"]').trigger('click')
    await until(() => w.find('[data-testid="report-stopped"]').exists() && w.find('[data-testid="generate"]').attributes('disabled') === undefined)
    expect(w.find('[data-testid="report-stopped"]').text()).toBe(
      'Generation stopped: the complete report was not saved; the parts already written stay under “Saved reports”.',
    )
    expect((await listReports(db, V)).map((r) => [r.key, r.markdown])).toEqual([[reportKey(V, 'summary', 28), 'Summary part']])
    expect(w.findAll('[data-testid="saved-reports"] li').map((li) => li.attributes('data-key'))).toEqual([reportKey(V, 'summary', 28)])
  })

  it("a line past the client's bound and a server's own error say so in the screen's language", async () => {
    await store()
    let closed = false
    // One line without end: the client stops reading past 1 MiB.
    reply = (res) => {
      res.writeHead(200, { 'Content-Type': 'application/x-ndjson' })
      const chunk = 'x'.repeat(64 * 1024)
      const more = () => {
        while (!res.destroyed && res.write(chunk));
        if (!res.destroyed) res.once('drain', more)
      }
      res.on('close', () => (closed = true))
      more()
    }
    const { w } = await open()
    await select(w)
    const failure = async () => {
      await w.find('[data-testid="generate"]').trigger('click')
      await until(() => w.find('[data-testid="report-error"]').exists() && w.find('[data-testid="generate"]').attributes('disabled') === undefined)
      return w.find('[data-testid="report-error"]').text()
    }
    expect(await failure()).toBe(
      "The model's server sent a line of more than 1 MiB, which no Ollama-compatible server sends: its answer was stopped and nothing was saved. Check the address in the settings.",
    )
    await until(() => closed)
    reply = (res) => {
      res.writeHead(500, { 'Content-Type': 'application/json' })
      res.end('{"error":"internal boom from server"}')
    }
    expect(await failure()).toBe('LLM error: internal boom from server')
    setLocale('it')
    await flushPromises()
    expect(await failure()).toBe('Errore LLM: internal boom from server')
  })

  it('selecting an athlete resets type and window; reviewing an archived report keeps its text', async () => {
    const db = await store()
    await saveReport(db, {
      key: `${V}::think::arch::readiness::14::2025-05-01T00:00:00.000Z`, vaultId: V, type: 'readiness', windowDays: 14,
      markdown: 'archived text', briefText: '', model: null, generatedAt: '2025-05-01T00:00:00.000Z', dataFingerprint: '', archived: true,
    })
    const { w } = await open()
    await select(w)
    await w.find('[data-testid="report-type"]').setValue('performance')
    await w.find('[data-testid="report-window"]').setValue(14)
    await flushPromises()
    await w.find('[data-testid="archive"] [data-testid="review"]').trigger('click')
    await flushPromises()
    expect(w.find('[data-testid="report-text"]').text()).toBe('archived text')
    expect((w.find('[data-testid="report-type"]').element as HTMLSelectElement).value).toBe('readiness')
    // Closing and choosing again starts over.
    await select(w)
    expect(w.find('[data-testid="report-panel"]').exists()).toBe(false)
    await select(w)
    expect((w.find('[data-testid="report-type"]').element as HTMLSelectElement).value).toBe('summary')
    expect((w.find('[data-testid="report-window"]').element as HTMLInputElement).value).toBe('28')
    expect(w.find('[data-testid="report-text"]').exists()).toBe(false)
  })

  it('a session written while the page is open, or a new day, is seen at the next use: the stale hint and the rows follow', async () => {
    const db = await storeWithSummary('saved summary')
    await upsertAthlete(db, 'bob', { displayName: 'Bob' })
    await putEntries(db, 'bob', [run('b1', '2025-05-30')] as never)
    const row = (w: Awaited<ReturnType<typeof open>>['w'], id: string) => w.find(`[data-testid="squad-row"][data-vault="${id}"]`)
    const reselect = async (w: Awaited<ReturnType<typeof open>>['w']) => {
      await select(w)
      await select(w)
    }

    // Written from another workstation into the same database after the page opened.
    let { w } = await open()
    await select(w)
    expect(w.find('[data-testid="report-text"]').text()).toBe('saved summary')
    expect(w.find('[data-testid="stale-warning"]').exists()).toBe(false)
    expect(row(w, V).text()).not.toContain('today')
    await putEntries(db, V, [run('r4', TODAY)] as never)
    await reselect(w)
    expect(w.find('[data-testid="stale-warning"]').exists()).toBe(true)
    expect(row(w, V).text()).toContain('today')
    // Generating writes from the records as they are now, and its report is not stale.
    await w.find('[data-testid="generate"]').trigger('click')
    await until(() => w.find('[data-testid="generate"]').text() === 'Regenerate')
    expect(seen.at(-1)!.body.messages!.at(-1)!.content).toContain(TODAY)
    expect(w.find('[data-testid="stale-warning"]').exists()).toBe(false)
    // The archived copy, reviewed, is judged on the records of now.
    await w.find('[data-testid="archive"] [data-testid="review"]').trigger('click')
    await flushPromises()
    expect(w.find('[data-testid="report-text"]').text()).toBe('saved summary')
    expect(w.find('[data-testid="stale-warning"]').exists()).toBe(true)
    w.unmount()

    // The page left open past midnight, up to a day when the oldest session leaves the 28 days.
    await saveReport(db, { ...(await listReports(db, V)).find((r) => !r.archived && r.type === 'summary')!, markdown: 'fresh' })
    ;({ w } = await open())
    await select(w)
    expect(w.find('[data-testid="stale-warning"]').exists()).toBe(false)
    vi.setSystemTime(new Date('2025-06-18T00:30:00Z'))
    await reselect(w)
    expect(w.find('[data-testid="report-text"]').text()).toBe('fresh')
    expect(w.find('[data-testid="stale-warning"]').exists()).toBe(true)
    expect(row(w, V).text()).toContain('17')
    // Every row moves to the new day, the athletes not chosen too.
    await until(() => row(w, 'bob').text().includes('19'))
  })

  it('credentials never reach a console line or the screen: failing load, 401, network error', async () => {
    const spies = (['log', 'info', 'warn', 'error', 'debug'] as const).map((m) => vi.spyOn(console, m))
    const secret = { apiKey: 'sk-SECRET', headers: { Authorization: 'Basic SECRET' } }
    const db = await store({ enabled: true, ...secret })
    reply = (res) => {
      res.writeHead(401, { 'Content-Type': 'application/json' })
      res.end('{"error":"unauthorized SECRET?"}')
    }
    const { w } = await open()
    await select(w)
    await w.find('[data-testid="generate"]').trigger('click')
    await until(() => w.find('[data-testid="report-error"]').exists())
    expect(seen[0].auth).toBe('Basic SECRET')
    // The server's own text, the credential it repeats masked.
    expect(w.find('[data-testid="report-error"]').text()).toBe('LLM error: unauthorized ••••?')
    const screens = [w.text()]
    w.unmount()

    // The server gone: a network error.
    await putMeta(db, 'llm_config', { ...DEFAULT_LLM_CONFIG, enabled: true, baseUrl: 'http://127.0.0.1:1', ...secret })
    const second = await open()
    await select(second.w)
    await second.w.find('[data-testid="generate"]').trigger('click')
    await until(() => second.w.find('[data-testid="report-error"]').exists())
    screens.push(second.w.text())
    second.w.unmount()

    // A failing load.
    globalThis.__QV_INVOKE__ = async () => {
      throw { code: 'db/io', message: 'disco non leggibile' }
    }
    const third = await open()
    expect(third.w.find('[data-testid="think-load-error"]').text()).toContain('disco non leggibile')
    screens.push(third.w.text())
    expect(console.error).toHaveBeenCalledWith('[qv-bravon] caricamento del centro decisionale fallito:', {
      code: 'db/io',
      message: 'disco non leggibile',
    })
    for (const s of screens) expect(s).not.toContain('SECRET')
    for (const spy of spies) for (const call of spy.mock.calls) expect(JSON.stringify(call.map(String))).not.toContain('SECRET')
  })
})

