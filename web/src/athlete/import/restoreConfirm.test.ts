// A whole-database restore on the desktop, over the in-memory core and a kept gym document: what the
// confirmation names, and that nothing of either part is written before it is answered.
import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { watch } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'
import { getDb, getMeta, listAthletes, putMeta, setPendingImport, upsertAthlete } from '@/db'
import { i18n } from '@/i18n'
import { useConfirm } from '@/services/confirm'
import { useToast } from '@/services/toast'
import { backupJob } from '@/vault/backupJob'
import { BACKENDS, resetBackendGlobals } from '@/vault/testing/backends'
import { referenceFile } from '@/vault/testing/reference'
import ImportView from '@/views/ImportView.vue'
import { regionalDefaults } from '@/regional'
import { themePreference } from '@/theme'
import { changedSettings } from './restoreQuestion'

const desktop = BACKENDS[1]
const g = globalThis as Record<string, unknown>
const { toasts } = useToast()
const { state, accept, cancel } = useConfirm()
const mounted: Array<{ unmount(): void }> = []

const member = (id: number) => ({ id, first_name: `N${id}`, last_name: `C${id}` })
const gym = (members: number, more: Record<string, unknown[]> = {}) => ({
  version: 4,
  tables: { crm_settings: [], members: Array.from({ length: members }, (_, i) => member(i + 1)), ...more },
})
const rows = (n: number) => Array.from({ length: n }, (_, i) => ({ id: i + 1 }))
/** A new gym's set-up: two plans, a room and an enrollment fee of 30 €, and no members. */
const SET_UP = { plans: rows(2), crm_rooms: rows(1), crm_settings: [{ key: 'enrollment_fee_cents', value: '3000' }, { key: 'checkin_pin_enabled', value: '1' }] }
const athlete = (vaultId: string) => ({ vaultId, displayName: vaultId })
const backup = (members: number, athletes: number, more: Record<string, unknown[]> = {}) =>
  new File(
    [
      referenceFile(
        { manifest: { athleteCount: athletes }, stores: { athletes: Array.from({ length: athletes }, (_, i) => athlete(`f${i}`)), meta: [] }, crm: gym(members, more) },
        { format: 'quorvi.dashboardBackup', schemaVersion: 2 },
      ) as BlobPart,
    ],
    'whole.qvbackup',
  )

/** The member list the page reads, answered from the kept gym document as the core's columns. */
function answerMemberList(): void {
  const inner = g.__QV_INVOKE__ as (cmd: string, args: Record<string, unknown>) => Promise<unknown>
  g.__QV_INVOKE__ = async (cmd: string, args: Record<string, unknown>) => {
    if (cmd !== 'crm' || args.cmd !== 'crm_member_search') return inner(cmd, args)
    const rows = (desktop.crmDocument() as ReturnType<typeof gym>).tables.members
    const column = (f: (m: ReturnType<typeof member>) => unknown) => rows.map(f)
    return {
      id: column((m) => m.id),
      firstName: column((m) => m.first_name),
      lastName: column((m) => m.last_name),
      phone: column(() => null),
      status: column(() => null),
      effectiveEnd: column(() => null),
      entries: column(() => null),
      expiresOn: column(() => null),
    }
  }
}

/** Puts the gym document in place as if restored earlier. */
async function holdMembers(n: number, more: Record<string, unknown[]> = {}): Promise<void> {
  await (g.__QV_INVOKE__ as (cmd: string, args: unknown) => Promise<unknown>)('crm', { cmd: 'crm_import', args: { data: gym(n, more) } })
}

async function mountView() {
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)*', component: { template: '<div/>' } }] })
  const w = mount(ImportView, { global: { plugins: [i18n, router], stubs: { CreateMemberPrompt: true } }, attachTo: document.body })
  mounted.push(w)
  await flushPromises()
  return w
}
const step = (w: { attributes: (k: string) => string | undefined }) => w.attributes('data-step')
const until = (fn: () => unknown, want: unknown) => vi.waitFor(() => expect(fn()).toEqual(want), { timeout: 5000, interval: 20 })
/** The restore is over (a file dropped before would be refused). */
const over = () => until(() => backupJob.value, null)
/** Writes of the gym data: the page's `crm_import` or the core's restore of the file it holds. */
const crmImports = () =>
  desktop.calls().filter((c) => c.cmd === 'backup_ripristina' || (c.cmd === 'crm' && (c.args as { cmd?: string }).cmd === 'crm_import')).length

beforeEach(async () => {
  i18n.global.locale.value = 'en'
  toasts.value = []
  await desktop.open()
  answerMemberList()
})
afterEach(() => {
  for (const w of mounted.splice(0)) w.unmount()
  cancel()
  resetBackendGlobals()
  document.body.innerHTML = ''
})

describe('whole restore on the desktop', { timeout: 15_000 }, () => {
  it('names members and athletes now and in the file; Cancel writes neither part, the red button both', async () => {
    await holdMembers(3)
    await upsertAthlete(await getDb(), 'mine', { displayName: 'Mine' })
    const before = crmImports()
    setPendingImport(backup(36, 2))
    const w = await mountView()
    await until(() => state.value?.message, 'Restoring this backup replaces all the data this program holds; what is not in the file is lost.\nNow: 3 members and 1 athlete.\nIn the file: 36 members and 2 athletes.')
    expect(state.value).toMatchObject({ title: 'Replace all data?', confirmLabel: 'Replace all data', danger: true })
    cancel()
    await until(() => step(w), 'pick')
    await over()
    expect(crmImports()).toBe(before)
    expect((await listAthletes(await getDb())).map((a) => a.vaultId)).toEqual(['mine'])

    i18n.global.locale.value = 'it'
    setPendingImport(backup(36, 2))
    await until(() => state.value?.message.split('\n').slice(1), ['Ora: 3 iscritti e 1 atleta.', 'Nel file: 36 iscritti e 2 atleti.'])
    accept()
    await until(() => step(w), 'dashboardDone')
    expect(crmImports()).toBe(before + 1)
    expect(w.get('[data-testid=dashboard-done]').text()).toContain('Dati ripristinati: 36 iscritti e 2 atleti.')
    expect(toasts.value.at(-1)?.message).toBe('Dati ripristinati: 36 iscritti e 2 atleti.')
    expect((await listAthletes(await getDb())).map((a) => a.vaultId).sort()).toEqual(['f0', 'f1'])
  })

  it('a set-up without members or athletes is asked about, named kind by kind, and Cancel keeps it', async () => {
    await holdMembers(0, SET_UP)
    const before = crmImports()
    setPendingImport(backup(51, 0, { plans: rows(3), crm_courses: rows(2), agenda_series: rows(4), crm_visits: rows(120) }))
    const w = await mountView()
    await until(() => state.value?.message.split('\n').slice(1), [
      'Now: no members, no athletes, 2 plans, 1 room, and 1 changed setting.',
      'In the file: 51 members, no athletes, 3 plans, 2 courses, 4 agenda events, and 120 passes.',
    ])
    cancel()
    await until(() => step(w), 'pick')
    await over()
    expect(crmImports()).toBe(before)
    expect(desktop.crmDocument()).toEqual(gym(0, SET_UP))
    // Asked again in Italian; the count is the core's, never the whole export.
    i18n.global.locale.value = 'it'
    setPendingImport(backup(51, 0))
    await until(() => state.value?.message.split('\n')[1], 'Ora: nessun iscritto, nessun atleta, 2 piani, 1 sala e 1 impostazione cambiata.')
    accept()
    await until(() => step(w), 'dashboardDone')
    const asked = desktop.calls().map((c) => (c.cmd === 'crm' ? (c.args as { cmd?: string }).cmd : c.cmd))
    expect(asked).toContain('crm_gym_counts')
    expect(asked).not.toContain('crm_export')
    expect(asked).not.toContain('crm_member_search')
  })

  it('tables of another version that hold rows are named in the question and on the done step', async () => {
    await holdMembers(1)
    setPendingImport(backup(2, 0, { tornei_futuri: rows(3), vuota_futura: [] }))
    const w = await mountView()
    await until(() => state.value?.message.split('\n').slice(3), ['Tables of another version of the program, which will not be restored: «tornei_futuri».'])
    accept()
    await until(() => step(w), 'dashboardDone')
    expect(w.get('[data-testid=skipped-tables]').text()).toBe('Tables of another version of the program, not restored: «tornei_futuri».')
    // A file of this version's tables names none.
    setPendingImport(backup(2, 0))
    await until(() => state.value?.message.split('\n').length, 3)
    accept()
    await until(() => w.find('[data-testid=skipped-tables]').exists(), false)
  })

  it('gym data that cannot be counted is asked about', async () => {
    const inner = g.__QV_INVOKE__ as (cmd: string, args: Record<string, unknown>) => Promise<unknown>
    g.__QV_INVOKE__ = async (cmd: string, args: Record<string, unknown>) => {
      if (cmd === 'crm' && args.cmd === 'crm_gym_counts') throw { code: 'db/locked', message: 'occupato' }
      return inner(cmd, args)
    }
    setPendingImport(backup(1, 1))
    const w = await mountView()
    await until(() => state.value?.message.split('\n')[1], 'Now: no athletes.')
    accept()
    await until(() => step(w), 'dashboardDone')
  })

  it('page settings alone are asked about; Cancel keeps them, the red button replaces them', async () => {
    const db = await getDb()
    const settings = {
      theme: 'light',
      regional: { ...regionalDefaults('en'), currencySymbol: 'CHF' },
      llm_config: { enabled: true, baseUrl: 'http://127.0.0.1:11434', model: 'm' },
      // As the program is without it: not a change.
      net_config: {},
    }
    for (const [key, value] of Object.entries(settings)) await putMeta(db, key, value)
    const before = crmImports()
    setPendingImport(backup(2, 1))
    const w = await mountView()
    await until(() => state.value?.message.split('\n')[1], 'Now: no members, no athletes, and 3 changed settings.')
    cancel()
    await until(() => step(w), 'pick')
    await over()
    expect(crmImports()).toBe(before)
    for (const [key, value] of Object.entries(settings)) expect(await getMeta(db, key)).toEqual(value)

    setPendingImport(backup(2, 1))
    await until(() => state.value?.message.split('\n')[1], 'Now: no members, no athletes, and 3 changed settings.')
    accept()
    await until(() => step(w), 'dashboardDone')
    // The file holds no settings: the page is as a fresh program's again.
    for (const key of Object.keys(settings)) expect(await getMeta(db, key)).toBeUndefined()
    expect(themePreference.value).toBe('dark')
  })

  it('the page says it still shows the question; once the core lets it go, the question closes unanswered', async () => {
    await holdMembers(1)
    // A core that keeps its question open while it hears from the page, until told otherwise.
    const inner = g.__QV_INVOKE__ as (cmd: string, args: Record<string, unknown>) => Promise<unknown>
    let open = true
    let pings = 0
    g.__QV_INVOKE__ = async (cmd: string, args: Record<string, unknown>) => {
      if (cmd === 'backup_domanda') return { aperta: (pings++, open) }
      const answer = await inner(cmd, args)
      return cmd === 'backup_leggi' ? { ...(answer as object), scadenza: 120 } : answer
    }
    const before = crmImports()
    setPendingImport(backup(2, 1))
    const w = await mountView()
    await until(() => state.value?.message.split('\n')[1], 'Now: 1 member and no athletes.')
    await until(() => pings > 0, true)
    open = false
    await until(() => state.value, null)
    await until(() => step(w), 'pick')
    await over()
    expect(toasts.value.at(-1)?.message).toBe(i18n.global.t('import.questionExpired'))
    expect(crmImports()).toBe(before)
  })

  it('a reading the core gave no time (read again past it) asks nothing, says the question lapsed and lets the file go', async () => {
    await holdMembers(1)
    const inner = g.__QV_INVOKE__ as (cmd: string, args: Record<string, unknown>) => Promise<unknown>
    g.__QV_INVOKE__ = async (cmd: string, args: Record<string, unknown>) => {
      const answer = await inner(cmd, args)
      return cmd === 'backup_leggi' ? { ...(answer as object), scadenza: 0 } : answer
    }
    let asked = false
    const stop = watch(state, (v) => (asked ||= v !== null))
    const before = crmImports()
    setPendingImport(backup(2, 1))
    const w = await mountView()
    await until(() => toasts.value.at(-1)?.message, i18n.global.t('import.questionExpired'))
    await until(() => step(w), 'pick')
    await over()
    stop()
    expect(asked).toBe(false)
    expect(crmImports()).toBe(before)
    expect(desktop.calls().filter((c) => c.cmd === 'backup_chiudi')).toHaveLength(1)
  })

  it.each<[string, number, number, boolean]>([
    // [case, members held, athletes held, asks]
    ['an empty database restores at once', 0, 0, false],
    ['members alone are enough to ask', 1, 0, true],
  ])('%s', async (_what, members, athletes, asks) => {
    await holdMembers(members)
    for (let i = 0; i < athletes; i++) await upsertAthlete(await getDb(), `h${i}`, { displayName: 'H' })
    setPendingImport(backup(1, 1))
    const w = await mountView()
    if (asks) {
      await until(() => state.value?.message.split('\n')[1], 'Now: 1 member and no athletes.')
      accept()
    }
    await until(() => step(w), 'dashboardDone')
    expect(toasts.value.at(-1)?.message).toBe('Restored 1 member and 1 athlete.')
    if (!asks) expect(state.value).toBeNull()
  })
})

describe('changedSettings', () => {
  it.each<[string, string, unknown, number]>([
    // [key, interface language, stored value, counted]
    ['theme', 'it', 'dark', 0],
    ['theme', 'it', 'light', 1],
    ['theme', 'it', 'system', 1],
    ['regional', 'it', {}, 0],
    ['regional', 'it', regionalDefaults('it'), 0],
    // Formats of another language than the interface's are formats of one's own.
    ['regional', 'en', regionalDefaults('it'), 1],
    ['regional', 'it', { currencySymbol: 'CHF' }, 1],
    ['llm_config', 'it', {}, 0],
    ['llm_config', 'it', { enabled: true }, 1],
    ['net_config', 'it', { phoneAppUrl: '' }, 0],
    ['net_config', 'it', { phoneAppUrl: 'https://app.example' }, 1],
    // A record this version does not know is replaced too.
    ['something_else', 'it', null, 1],
  ])('%s in %s: %j counts %d', (key, locale, value, n) => {
    expect(changedSettings([{ key, value }], locale)).toBe(n)
  })
})
