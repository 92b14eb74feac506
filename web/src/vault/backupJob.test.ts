// The running whole backup or restore, seen from the pages: one at a time, its phases in order
// (the core's progress moving the phase it belongs to), the import page's progress with the
// question open and a second file refused, the end toast after the page was left, the notice on
// the other pages, and the settings export's steps.
import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, watch } from 'vue'
import { RouterView, createMemoryHistory, createRouter } from 'vue-router'
import { setPendingImport } from '@/db'
import { i18n } from '@/i18n'
import { useConfirm } from '@/services/confirm'
import { useToast } from '@/services/toast'
import BackupSettings from '@/views/settings/BackupSettings.vue'
import ImportView from '@/views/ImportView.vue'
import BackupJobBanner from './BackupJobBanner.vue'
import { CORE_PROGRESS_EVENT, backupJob, beginBackupJob, type BackupJobPhase } from './backupJob'
import { triggerDownload } from './exportVault'
import { BACKENDS, resetBackendGlobals } from './testing/backends'
import { referenceFile } from './testing/reference'

vi.mock('./exportVault', async (original) => ({
  ...(await original<typeof import('./exportVault')>()),
  triggerDownload: vi.fn(),
}))

const desktop = BACKENDS[1]
const g = globalThis as Record<string, unknown>
const { toasts } = useToast()
const { state, accept, cancel } = useConfirm()
const mounted: Array<{ unmount(): void }> = []

/** The core's events, sent by the test. */
const handlers = new Map<string, (e: { event: string; payload: unknown }) => void>()
const coreSays = (payload: unknown) => handlers.get(CORE_PROGRESS_EVENT)?.({ event: CORE_PROGRESS_EVENT, payload })

const gym = (members: number) => ({
  version: 4,
  tables: { crm_settings: [], members: Array.from({ length: members }, (_, i) => ({ id: i + 1, first_name: `N${i}`, last_name: `C${i}` })) },
})
const backup = (members: number) =>
  new File([referenceFile({ manifest: { athleteCount: 0 }, stores: { athletes: [], meta: [] }, crm: gym(members) }, { format: 'quorvi.dashboardBackup', schemaVersion: 2 }) as BlobPart], 'whole.qvbackup')
const WAIT = { timeout: 10_000, interval: 20 }
const until = (fn: () => unknown, want: unknown) => vi.waitFor(() => expect(fn()).toEqual(want), WAIT)
const uploads = () => desktop.calls().filter((c) => c.cmd === 'backup_carica' && (c.args as { file?: string }).file === '').length

/** The phases a job goes through, each once in a row. */
function phasesSeen(): BackupJobPhase[] {
  const seen: BackupJobPhase[] = []
  watch(backupJob, (j) => {
    if (j && seen.at(-1) !== j.phase) seen.push(j.phase)
  })
  return seen
}

function router() {
  const blank = defineComponent({ render: () => h('div') })
  return createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/import', component: ImportView },
      { path: '/settings', component: BackupSettings },
      { path: '/:p(.*)*', component: blank },
    ],
  })
}

/** The frame of the application: the notice above the page of the route. */
async function app(path: string) {
  const r = router()
  await r.push(path)
  const w = mount(defineComponent({ render: () => h('div', [h(BackupJobBanner), h(RouterView)]) }), {
    global: { plugins: [i18n, r], stubs: { CreateMemberPrompt: true } },
    attachTo: document.body,
  })
  mounted.push(w)
  await flushPromises()
  return { w, r }
}

beforeAll(() => {
  g.__QV_LISTEN__ = async (event: string, handler: (e: { event: string; payload: unknown }) => void) => {
    handlers.set(event, handler)
    return () => handlers.delete(event)
  }
})
beforeEach(async () => {
  i18n.global.locale.value = 'it'
  toasts.value = []
  await desktop.open()
})
afterEach(() => {
  for (const w of mounted.splice(0)) w.unmount()
  cancel()
  resetBackendGlobals()
  document.body.innerHTML = ''
})

describe('the running backup or restore', { timeout: 30_000 }, () => {
  it('is one at a time; the core moves the phase its progress belongs to; its end frees the place', async () => {
    const job = beginBackupJob('restore')
    expect(job).not.toBeNull()
    expect(beginBackupJob('export')).toBeNull()
    await until(() => handlers.has(CORE_PROGRESS_EVENT), true)
    job!.progress('reading', 0)
    coreSays({ fase: 'lettura', fatto: 25, totale: 100 })
    expect(backupJob.value).toEqual({ kind: 'restore', phase: 'reading', done: 0.25 })
    // Progress of another step, or without figures, moves nothing.
    coreSays({ fase: 'ripristino', fatto: 90, totale: 100 })
    coreSays({ fase: 'lettura' })
    expect(backupJob.value?.done).toBe(0.25)
    job!.progress('replacing', 0)
    coreSays({ fase: 'ripristino', fatto: 150, totale: 100 })
    expect(backupJob.value?.done).toBe(1)
    job!.end()
    expect(backupJob.value).toBeNull()
    // Late calls of an ended job change nothing.
    const next = beginBackupJob('export')
    job!.progress('sending', 0.5)
    expect(backupJob.value).toEqual({ kind: 'export', phase: 'stores', done: null })
    next!.end()
  })

  it('a restore shows its steps; the question holds it; a second file is refused; its end toast shows on another page', async () => {
    await (g.__QV_INVOKE__ as (cmd: string, args: unknown) => Promise<unknown>)('crm', { cmd: 'crm_import', args: { data: gym(3) } })
    const seen = phasesSeen()
    setPendingImport(backup(5))
    const { w, r } = await app('/import')
    await until(() => state.value?.title, 'Sostituire tutti i dati?')
    expect(seen).toEqual(['sending', 'reading', 'question'])
    const panel = w.get('[data-testid=backup-job]')
    expect(panel.attributes('data-phase')).toBe('question')
    expect(panel.text()).toContain('In attesa della conferma')
    expect(w.find('[data-testid=file-drop-zone]').exists()).toBe(false)
    expect(w.find('[data-testid=backup-job-banner]').exists()).toBe(false)

    // A file handed over meanwhile is refused, never sent.
    const sent = uploads()
    setPendingImport(backup(7))
    await until(() => toasts.value.at(-1)?.message, 'È in corso un backup o un ripristino: attendi che finisca.')
    expect(uploads()).toBe(sent)

    // Leaving the page: the others say what runs; the end shows there.
    await r.push('/crm')
    await flushPromises()
    expect(w.get('[data-testid=backup-job-banner]').text()).toContain('Ripristino in corso · In attesa della conferma')
    accept()
    await until(() => backupJob.value, null)
    // The core replaces the athletes' stores with the gym data, in one step.
    expect(seen).toEqual(['sending', 'reading', 'question', 'replacing'])
    expect(toasts.value.at(-1)).toMatchObject({ type: 'success', message: 'Dati ripristinati: 5 iscritti e nessun atleta.' })
    expect(desktop.crmDocument()).toEqual(gym(5))
    expect(w.find('[data-testid=backup-job-banner]').exists()).toBe(false)
  })

  it('a file that is neither a backup nor a vault is refused from its start: nothing is sent or read', async () => {
    const { w } = await app('/import')
    const calls = desktop.calls().length
    const noise = new Uint8Array(256 * 1024).map((_, i) => (i * 2654435761) >>> 24)
    noise[0] = 0x42
    const file = new File([noise], 'foto.qvbackup')
    // Reading it whole would go through its own arrayBuffer.
    const whole = vi.fn(async () => noise.buffer)
    Object.defineProperty(file, 'arrayBuffer', { value: whole })
    setPendingImport(file)
    await until(() => toasts.value.at(-1)?.message, 'File non valido o corrotto.')
    expect(whole).not.toHaveBeenCalled()
    expect(desktop.calls().length).toBe(calls)
    expect(w.find('[data-testid=file-drop-zone]').exists()).toBe(true)
  })

  it('the notice names the step and how far, away from the page that shows the job', async () => {
    const { w, r } = await app('/crm/iscritti')
    const job = beginBackupJob('restore')!
    job.progress('replacing', 0.5)
    await flushPromises()
    const banner = w.get('[data-testid=backup-job-banner]')
    expect(banner.text()).toContain('Ripristino in corso · Sostituzione dei dati della palestra · 50%')
    expect(banner.get('a').attributes('href')).toBe('/import')
    await r.push('/import')
    await flushPromises()
    expect(w.find('[data-testid=backup-job-banner]').exists()).toBe(false)
    job.end()
    const exporting = beginBackupJob('export')!
    await flushPromises()
    expect(w.get('[data-testid=backup-job-banner]').text()).toContain('Backup in corso · Lettura dei dati degli atleti')
    exporting.end()
    await flushPromises()
    expect(w.find('[data-testid=backup-job-banner]').exists()).toBe(false)
  })

  it('the settings export shows its steps and refuses a second one while it runs', async () => {
    vi.mocked(triggerDownload).mockClear()
    const seen = phasesSeen()
    const { w } = await app('/settings')
    await w.get('[data-test="backup-export"]').trigger('click')
    await vi.waitFor(() => expect(triggerDownload).toHaveBeenCalledTimes(1), WAIT)
    await until(() => backupJob.value, null)
    expect(seen).toEqual(['stores', 'writing', 'saving'])
    expect(toasts.value.at(-1)).toMatchObject({ type: 'success', message: 'Backup esportato' })

    const other = beginBackupJob('restore')!
    await flushPromises()
    expect(w.get('[data-test="backup-export"]').attributes('disabled')).toBeDefined()
    expect(w.get('[data-testid=backup-job]').attributes('data-kind')).toBe('restore')
    other.end()
  })
})
