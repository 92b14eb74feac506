import { flushPromises } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { useToast } from '@/services/toast'
import { bytesToBase64, columnLetter, fileToBase64 } from '@/gym/import/importFile'
import { crmFailure, italian, mountAt, recordCrm, testRouter, type Handler } from '@/gym/members/testing/record'
import MembersImportView from './MembersImportView.vue'

// The page's long work runs here in one slice: how many turns of the event loop it takes depends on
// the machine's load, and the slicing itself is tested with the steps (columns.test.ts).
vi.mock('@/gym/import/sliced', async (original) => {
  const sliced = await original<typeof import('@/gym/import/sliced')>()
  return {
    ...sliced,
    runSliced: <T>(steps: Generator<void, T>, current?: () => boolean) =>
      sliced.runSliced(steps, current, Number.POSITIVE_INFINITY),
  }
})

interface Sheet {
  nome: string
  righe: { n: number; celle: string[] }[]
}

const sheet = (rows: string[][], nome = 'Foglio1', first = 1): Sheet => ({
  nome,
  righe: rows.map((celle, i) => ({ n: first + i, celle })),
})

/** The shell: `tabella_leggi` answered by `read`, `crm` by the handlers; every call recorded. */
function shell(read: (args: { nome: string; dati: string }) => unknown, handlers: Record<string, Handler> = {}) {
  const rec = recordCrm(handlers)
  const crm = globalThis.__QV_INVOKE__!
  const reads: { nome: string; dati: string }[] = []
  globalThis.__QV_INVOKE__ = (<T>(name: string, args?: Record<string, unknown>): Promise<T> => {
    if (name !== 'tabella_leggi') return crm(name, args) as Promise<T>
    const a = args as { nome: string; dati: string }
    reads.push(a)
    return Promise.resolve().then(() => read(a)) as Promise<T>
  }) as typeof globalThis.__QV_INVOKE__
  return { rec, reads }
}

async function open() {
  const router = testRouter(MembersImportView, [{ path: '/importa', name: 'import' }])
  return mountAt(router, '/importa')
}

async function drop(wrapper: Awaited<ReturnType<typeof open>>, name: string, text = 'x') {
  const input = wrapper.get('[data-testid="file-drop-zone"] input').element as HTMLInputElement
  Object.defineProperty(input, 'files', { value: [new File([text], name)], configurable: true })
  input.dispatchEvent(new Event('change'))
  // The file reader answers after a few turns of the event loop of its own.
  for (let i = 0; i < 5; i++) await flushPromises()
}

const fields = (w: Awaited<ReturnType<typeof open>>) =>
  w.findAll('[data-testid="import-field"]').map((s) => (s.element as HTMLSelectElement).value)

beforeEach(() => {
  italian()
  useToast().toasts.value.splice(0)
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
})
afterEach(() => {
  vi.useRealTimers()
  document.body.innerHTML = ''
  globalThis.__QV_INVOKE__ = undefined
})

describe('MembersImportView', () => {
  it('opens a file with a header row: flag set, columns mapped, single fields move, phone stays', async () => {
    const { reads } = shell(() => [
      sheet([
        ['Nome', 'Cognome', 'Email', 'Tel'],
        ['Mario', 'Rossi', 'm@x.it', '333 1234567'],
        ['Anna', 'Neri', 'a@x.it', ''],
      ]),
    ], {
      crm_member_import_check: () => [{ status: 'new' }],
    })
    const wrapper = await open()
    await drop(wrapper, 'soci.csv', 'Nome;Cognome;Email')
    expect(reads).toEqual([{ nome: 'soci.csv', dati: btoa('Nome;Cognome;Email') }])
    expect((wrapper.get('[data-testid="import-has-header"]').element as HTMLInputElement).checked).toBe(true)
    expect(fields(wrapper)).toEqual(['firstName', 'lastName', 'email', 'phone'])
    expect(wrapper.findAll('[data-testid="import-column-label"]').map((c) => c.text())).toEqual(['Nome', 'Cognome', 'Email', 'Tel'])

    const selects = wrapper.findAll('[data-testid="import-field"]')
    await selects[1].setValue('email')
    expect(fields(wrapper)).toEqual(['firstName', 'email', '', 'phone'])
    await selects[0].setValue('phone')
    expect(fields(wrapper)).toEqual(['phone', 'email', '', 'phone'])
    expect(wrapper.find('[data-testid="import-need-name"]').exists()).toBe(true)

    // Unticking the flag recomputes from content alone; the titles become a data row.
    await wrapper.get('[data-testid="import-has-header"]').setValue(false)
    expect(fields(wrapper)).toEqual(['', '', 'email', ''])
    expect(wrapper.findAll('[data-testid="import-column-label"]').map((c) => c.text())).toEqual([
      'Colonna A',
      'Colonna B',
      'Colonna C',
      'Colonna D',
    ])
  })

  it('a first row of data clears the flag; read failures show their own texts', async () => {
    let refuse = () => {}
    const answers: (() => unknown)[] = [
      () =>
        new Promise((_, reject) => {
          refuse = () => reject({ code: 'tabella/troppo-grande', message: "il file ha piu' di 20000 righe" })
        }),
      () => Promise.reject('comando sconosciuto: tabella_leggi'),
      () => [sheet([['Mario', 'Rossi', 'm@x.it']])],
    ]
    shell(() => answers.shift()!(), { crm_member_import_check: () => [{ status: 'new' }] })
    const wrapper = await open()
    await drop(wrapper, 'a.xlsx')
    // While the file is read the step says so.
    expect(wrapper.get('[data-testid="import-reading"]').text()).toBe('Caricamento…')
    refuse()
    await flushPromises()
    expect(wrapper.find('[data-testid="import-reading"]').exists()).toBe(false)
    expect(wrapper.get('[data-testid="import-error"]').text()).toBe(
      'Il file è troppo grande: al massimo 20.000 righe, 200 colonne e 20 MB.',
    )
    await drop(wrapper, 'a.xlsx')
    expect(wrapper.get('[data-testid="import-error"]').text()).toBe('Il file non è un foglio di calcolo o un CSV leggibile.')
    await drop(wrapper, 'a.xlsx')
    expect((wrapper.get('[data-testid="import-has-header"]').element as HTMLInputElement).checked).toBe(false)
    expect(wrapper.findAll('[data-testid="import-column-label"]').map((c) => c.text())).toEqual(['Colonna A', 'Colonna B', 'Colonna C'])
    expect(fields(wrapper)).toEqual(['', '', 'email'])
  })

  it('checks 250 ms after the last change; a pending check disables the button; a late older answer is dropped', async () => {
    const pending: ((v: unknown) => void)[] = []
    const { rec } = shell(() => [sheet([['Nome', 'Cognome', 'Codice fiscale'], ['Anna', 'Neri', 'a'], ['Ugo', 'Blu', 'b']], 'Soci', 4)], {
      crm_member_import_check: () => new Promise((resolve) => pending.push(resolve)),
    })
    const wrapper = await open()
    await drop(wrapper, 'soci.csv')
    const button = () => wrapper.get('[data-testid="import-submit"]')
    vi.advanceTimersByTime(249)
    expect(rec.of('crm_member_import_check')).toHaveLength(0)
    vi.advanceTimersByTime(1)
    expect(rec.of('crm_member_import_check')).toHaveLength(1)
    // Each row as the array of its values in the order of the core's record.
    expect(rec.of('crm_member_import_check')[0].rows).toEqual([
      ['Anna', 'Neri', null, 'A', null, null, null, null, null, null, null, ''],
      ['Ugo', 'Blu', null, 'B', null, null, null, null, null, null, null, ''],
    ])
    await flushPromises()
    expect(wrapper.find('[data-testid="import-checking"]').exists()).toBe(true)
    expect(button().attributes()).toHaveProperty('disabled')
    // Until the check answers, the rows' outcomes and the counts by outcome are not known.
    expect(wrapper.findAll('[data-testid="import-row-outcome"]').map((o) => o.text())).toEqual(['Caricamento…', 'Caricamento…'])
    const counts = () => wrapper.findAll('[data-testid="import-filter-count"]').map((c) => c.text())
    expect(counts()).toEqual(['2', 'Caricamento…', 'Caricamento…', 'Caricamento…'])
    expect(button().text()).toBe('Importa iscritti')

    // A change starts a second check before the first answers.
    await wrapper.findAll('[data-testid="import-field"]')[2].setValue('')
    vi.advanceTimersByTime(250)
    expect(rec.of('crm_member_import_check')).toHaveLength(2)
    await flushPromises()
    pending[1]([{ status: 'new' }, { status: 'duplicate', by: 'taxCode', member: null, row: 0 }])
    await flushPromises()
    pending[0]([{ status: 'invalid', code: 'crm/invalid-input', message: 'x' }, { status: 'new' }])
    await flushPromises()
    const outcomes = wrapper.findAll('[data-testid="import-row-outcome"]').map((o) => o.text())
    expect(outcomes).toEqual(['Da importare', 'Doppione, saltato · stesso codice fiscale della riga 5'])
    expect(counts()).toEqual(['2', '1', '1', '0'])
    expect(button().text()).toBe('Importa iscritti (1)')
    expect(button().attributes()).not.toHaveProperty('disabled')
    expect(wrapper.find('[data-testid="import-checking"]').exists()).toBe(false)
  })

  it('draws at most 200 rows, imports every row and reports the summary', async () => {
    const rows = [['Nome', 'Cognome']]
    for (let i = 0; i < 230; i++) rows.push(['N', `Cognome${i}`])
    const { rec } = shell(() => [sheet(rows)], {
      crm_member_import_check: (a) => (a.rows as unknown[]).map((_, i) => (i === 3 ? { status: 'invalid', code: 'crm/invalid-date', message: 'm' } : { status: 'new' })),
      crm_member_import: (a) =>
        (a.rows as unknown[]).map((_, i) =>
          i === 3 ? { status: 'invalid', code: 'crm/invalid-date', message: 'm' } : i === 4 ? { status: 'duplicate', by: 'name', member: 9, row: null } : { status: 'created', id: i + 1 },
        ),
    })
    const wrapper = await open()
    await drop(wrapper, 'tanti.csv')
    vi.advanceTimersByTime(250)
    await flushPromises()
    expect(wrapper.findAll('[data-testid="import-row"]')).toHaveLength(200)
    expect(wrapper.get('[data-testid="import-more"]').text()).toBe('…e altre 30 righe: usa i filtri per vederle.')
    expect(wrapper.findAll('[data-testid="import-filter-count"]').map((c) => c.text())).toEqual(['230', '229', '0', '1'])
    await wrapper.get('[data-filter="invalid"]').trigger('click')
    expect(wrapper.findAll('[data-testid="import-row"]')).toHaveLength(1)
    expect(wrapper.find('[data-testid="import-more"]').exists()).toBe(false)

    await wrapper.get('[data-testid="import-submit"]').trigger('click')
    await flushPromises()
    // Every row is sent, also the one judged invalid.
    expect(rec.of('crm_member_import')[0].rows).toHaveLength(230)
    expect(wrapper.get('[data-testid="import-done"]').text()).toContain('Iscritti importati: 228')
    expect(wrapper.get('[data-testid="import-skipped"]').text()).toBe('Saltati: doppioni 1, righe con errori 1.')
    expect(useToast().toasts.value.map((t) => t.message)).toEqual(['Iscritti importati: 228'])
    await wrapper.get('[data-testid="import-another"]').trigger('click')
    expect(wrapper.find('[data-testid="import-pick"]').exists()).toBe(true)
    expect(wrapper.find('[data-testid="import-error"]').exists()).toBe(false)
  })

  it('another sheet recomputes the mapping but keeps the header flag; Browse only on the desktop', async () => {
    shell(() => [
      sheet([['Nome', 'Cognome'], ['A', 'B']], 'Primo'),
      sheet([['x@y.it', 'RSSMRA80A01H501U'], ['z@y.it', 'BNCNNA80A41H501X']], 'Secondo'),
    ], { crm_member_import_check: () => [] })
    const wrapper = await open()
    expect(wrapper.find('[data-testid="import-browse"]').exists()).toBe(false)
    await drop(wrapper, 'due.xlsx')
    expect(fields(wrapper)).toEqual(['firstName', 'lastName'])
    await wrapper.findAll('[data-testid="import-field"]')[0].setValue('notes')
    await wrapper.get('[data-testid="import-sheet"]').setValue('1')
    expect((wrapper.get('[data-testid="import-has-header"]').element as HTMLInputElement).checked).toBe(true)
    // With the flag kept, the first row is titles: only e-mail and tax code are sniffed under them.
    expect(fields(wrapper)).toEqual(['email', 'taxCode'])
    await wrapper.get('[data-testid="import-sheet"]').setValue('0')
    expect(fields(wrapper)).toEqual(['firstName', 'lastName'])
    wrapper.unmount()

    globalThis.__QV_FORCE_SQLITE__ = true
    try {
      const desktop = await open()
      expect(desktop.find('[data-testid="import-browse"]').exists()).toBe(true)
    } finally {
      globalThis.__QV_FORCE_SQLITE__ = undefined
    }
  })

  it('the drop zone names every kind of file its chooser takes', async () => {
    shell(() => [])
    const zone = (await open()).get('[data-testid="file-drop-zone"]')
    const accepted = zone.get('input').attributes('accept')!.split(',')
    expect(zone.get('code').text().split(' · ').sort()).toEqual(accepted.sort())
  })

  it('a failed check shows the crm text and keeps the button disabled', async () => {
    shell(() => [sheet([['Nome', 'Cognome'], ['A', 'B']])], { crm_member_import_check: () => crmFailure('db/io') })
    const wrapper = await open()
    await drop(wrapper, 'x.csv')
    vi.advanceTimersByTime(250)
    await flushPromises()
    expect(wrapper.get('[data-testid="import-error"]').text()).toBe('Qualcosa è andato storto.')
    expect(wrapper.get('[data-testid="import-submit"]').attributes()).toHaveProperty('disabled')
  })
})

describe('helpers', () => {
  it('base64 of a 40,000-byte file is one text without "=" inside, by slices and by the file reader alike', async () => {
    const bytes = new Uint8Array(40000).map((_, i) => (i * 7) % 256)
    const text = bytesToBase64(bytes)
    expect(text.replace(/=+$/, '')).not.toContain('=')
    expect(Uint8Array.from(atob(text), (c) => c.charCodeAt(0))).toEqual(bytes)
    expect(await fileToBase64(new File([bytes], 'soci.xlsx'))).toBe(text)
    expect(await fileToBase64(new File([bytes], 'soci.csv', { type: 'text/csv;charset=utf-8' }))).toBe(text)
  })

  it.each([
    [0, 'A'],
    [25, 'Z'],
    [26, 'AA'],
    [27, 'AB'],
    [701, 'ZZ'],
    [702, 'AAA'],
  ])('column %i is %s', (i, letter) => expect(columnLetter(i)).toBe(letter))
})
