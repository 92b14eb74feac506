import 'fake-indexeddb/auto'
import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory, createRouter } from 'vue-router'
import { getDb, listAthletes, setPendingImport, upsertAthlete } from '@/db'
import { i18n } from '@/i18n'
import { stato } from '@/postazioni/stato'
import { useConfirm } from '@/services/confirm'
import { useToast } from '@/services/toast'
import { BACKENDS, resetBackendGlobals } from '@/vault/testing/backends'
import { referenceFile } from '@/vault/testing/reference'
import { replaceStores } from '@/vault'
import ImportView from '@/views/ImportView.vue'
import ImportForAthlete from './ImportForAthlete.vue'

const { toasts } = useToast()
const mounted: Array<{ unmount(): void }> = []
const lastToast = () => toasts.value.at(-1)?.message

const vault = (o: Parameters<typeof referenceFile>[1] = {}) =>
  referenceFile(
    {
      entries: [{ kind: 'cardio', storageKey: 'cardio-session-r1', payload: { id: 'r1', startedAt: '2025-05-01T07:00:00.000Z' } }],
      settings: [{ key: 'misc:app_settings', value: { community: { optedIn: true, nickname: 'Ace' } } }],
    },
    { vaultId: 'v-phone', ...o },
  )
const dashboard = (o: Parameters<typeof referenceFile>[1] = {}) =>
  referenceFile(
    { manifest: { athleteCount: 1 }, stores: { athletes: [{ vaultId: 'a1', displayName: 'Anna' }], meta: [] } },
    { format: 'quorvi.dashboardBackup', schemaVersion: 2, ...o },
  )
const file = (bytes: Uint8Array, name = 'x.qvbackup') => new File([bytes as BlobPart], name)

async function mountView() {
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)*', component: { template: '<div/>' } }] })
  const w = mount(ImportView, { global: { plugins: [i18n, router], stubs: { CreateMemberPrompt: true } }, attachTo: document.body })
  mounted.push(w)
  await flushPromises()
  return w
}
async function settle(ms = 200) {
  for (let i = 0; i < 20; i++) await flushPromises()
  await new Promise((r) => setTimeout(r, ms))
  for (let i = 0; i < 20; i++) await flushPromises()
}
const step = (w: { attributes: (k: string) => string | undefined }) => w.attributes('data-step')
const until = (fn: () => unknown, want: unknown) => vi.waitFor(() => expect(fn()).toEqual(want), { timeout: 5000, interval: 20 })

beforeEach(async () => {
  i18n.global.locale.value = 'en'
  toasts.value = []
  stato.value = null
  await BACKENDS[0].open()
  // The page's one handle outlives a test: empty it.
  await replaceStores(await getDb(), {})
})
afterEach(() => {
  for (const w of mounted.splice(0)) w.unmount()
  resetBackendGlobals()
  document.body.innerHTML = ''
  stato.value = null
})

describe('import page', { timeout: 15_000 }, () => {
  it('an encrypted whole backup asks the passphrase; a wrong one keeps the step; the right one restores', async () => {
    setPendingImport(file(dashboard({ passphrase: 'right' })))
    const w = await mountView()
    await until(() => step(w), 'passphrase')
    await w.get('[data-testid=passphrase-input]').setValue('wrong')
    await w.get('[data-testid=passphrase-prompt]').trigger('submit')
    await until(() => lastToast(), 'Wrong passphrase.')
    expect(step(w)).toBe('passphrase')
    await w.get('[data-testid=passphrase-input]').setValue('right')
    await w.get('[data-testid=passphrase-prompt]').trigger('submit')
    await until(() => step(w), 'dashboardDone')
    expect(w.text()).toContain('Restored 1 athlete.')
    expect((await listAthletes(await getDb())).map((a) => a.vaultId)).toEqual(['a1'])
  })

  it('a whole backup over data held asks first, naming both sides; Cancel leaves everything, the red button restores', async () => {
    await upsertAthlete(await getDb(), 'a-old', { displayName: 'Old' })
    await upsertAthlete(await getDb(), 'a-older', { displayName: 'Older' })
    const { state, accept, cancel } = useConfirm()
    const ids = async () => (await listAthletes(await getDb())).map((a) => a.vaultId).sort()
    setPendingImport(file(dashboard()))
    const w = await mountView()
    await until(() => state.value?.title, 'Replace all data?')
    expect(state.value).toMatchObject({
      message: 'Restoring this backup replaces all the data this program holds; what is not in the file is lost.\nNow: 2 athletes.\nIn the file: 1 athlete.',
      confirmLabel: 'Replace all data',
      danger: true,
    })
    cancel()
    await until(() => step(w), 'pick')
    await settle(0)
    expect(await ids()).toEqual(['a-old', 'a-older'])
    expect(toasts.value).toEqual([])

    setPendingImport(file(dashboard()))
    await until(() => state.value?.title, 'Replace all data?')
    accept()
    await until(() => step(w), 'dashboardDone')
    expect(w.get('[data-testid=dashboard-done]').text()).toContain('Restored 1 athlete.')
    expect(lastToast()).toBe('Restored 1 athlete.')
    expect(await ids()).toEqual(['a1'])
  })

  it('an encrypted whole backup over data held asks after the passphrase, before writing', async () => {
    await upsertAthlete(await getDb(), 'a-old', { displayName: 'Old' })
    const { state, cancel } = useConfirm()
    setPendingImport(file(dashboard({ passphrase: 'pw' })))
    const w = await mountView()
    await until(() => step(w), 'passphrase')
    expect(state.value).toBeNull()
    await w.get('[data-testid=passphrase-input]').setValue('pw')
    await w.get('[data-testid=passphrase-prompt]').trigger('submit')
    await until(() => state.value?.message.endsWith('Now: 1 athlete.\nIn the file: 1 athlete.'), true)
    cancel()
    await until(() => step(w), 'pick')
    expect((await listAthletes(await getDb())).map((a) => a.vaultId)).toEqual(['a-old'])
  })

  it('a secondary workstation refuses the restore and returns to pick', async () => {
    stato.value = { modo: 'postazione' } as never
    setPendingImport(file(dashboard()))
    const w = await mountView()
    await until(() => lastToast(), 'This operation can only be done on the main PC.')
    expect(step(w)).toBe('pick')
  })

  it('a vault of schema 2 is refused with the version text; junk returns to pick', async () => {
    setPendingImport(file(vault({ schemaVersion: 2 })))
    const w = await mountView()
    await until(() => lastToast(), 'Unsupported format version.')
    setPendingImport(file(new TextEncoder().encode('not a backup')))
    await until(() => lastToast(), 'Invalid or corrupted file.')
    expect(step(w)).toBe('pick')
  })

  it('a new athlete is previewed with the opted-in nickname and applied with the typed name', async () => {
    await upsertAthlete(await getDb(), 'a-old', { displayName: 'Old' })
    setPendingImport(file(vault(), 'phone.qvbackup'))
    const w = await mountView()
    await until(() => step(w), 'preview')
    expect(w.get('[data-testid=count-new]').text()).toBe('1')
    const name = w.get('[data-testid=new-athlete-name]')
    expect((name.element as HTMLInputElement).value).toBe('Ace')
    await name.setValue('Marta Rossi')
    await w.get('[data-testid=apply-import]').trigger('click')
    await until(() => step(w), 'done')
    expect(lastToast()).toBe('1 session saved.')
    const stored = (await listAthletes(await getDb())).find((a) => a.vaultId === 'v-phone')
    expect(stored?.displayName).toBe('Marta Rossi')
    // In the browser no gym member is offered.
    expect(w.find('create-member-prompt-stub').exists()).toBe(false)
  })

  it('a forced target hides the switch and the name; Apply is enabled at once and keeps the name', async () => {
    await upsertAthlete(await getDb(), 'a-mine', { displayName: 'Mine' })
    setPendingImport(file(vault({ passphrase: 'pw' })), 'a-mine')
    const w = await mountView()
    await until(() => step(w), 'passphrase')
    await w.get('[data-testid=passphrase-input]').setValue('pw')
    await w.get('[data-testid=passphrase-prompt]').trigger('submit')
    await until(() => step(w), 'preview')
    expect(w.find('[data-testid=mode-switch]').exists()).toBe(false)
    expect(w.find('[data-testid=new-athlete-name]').exists()).toBe(false)
    expect(w.get('[data-testid=apply-import]').attributes('disabled')).toBeUndefined()
    await w.get('[data-testid=apply-import]').trigger('click')
    await until(() => step(w), 'done')
    const athletes = await listAthletes(await getDb())
    expect(athletes.map((a) => [a.vaultId, a.displayName])).toEqual([['a-mine', 'Mine']])
  })
})

describe('per-athlete import', () => {
  async function pick(bytes: Uint8Array) {
    const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)*', component: { template: '<div/>' } }] })
    const push = vi.spyOn(router, 'push')
    const w = mount(ImportForAthlete, { props: { vaultId: 'a-here', displayName: 'Here' }, global: { plugins: [i18n, router] } })
    const input = w.get('[data-testid=import-for-athlete-input]')
    Object.defineProperty(input.element, 'files', { value: [file(bytes)], configurable: true })
    await input.trigger('change')
    await settle()
    return { w, push }
  }

  it('a plain vault of another athlete goes into this one without asking; the same file again saves nothing and says so', async () => {
    const { w } = await pick(vault())
    await until(() => lastToast(), '1 session saved.')
    expect(w.emitted('imported')).toEqual([[1]])
    expect((await listAthletes(await getDb())).map((a) => [a.vaultId, a.displayName])).toEqual([['a-here', 'Here']])
    await pick(vault())
    await until(() => lastToast(), 'Nothing new: every session in the file was already saved.')
  })

  it('an encrypted vault is handed to the import page with this athlete; junk is refused', async () => {
    const { push } = await pick(vault({ passphrase: 'pw' }))
    await vi.waitFor(() => expect(push).toHaveBeenCalledWith('/import'), { timeout: 5000 })
    const { takePendingImport } = await import('@/db')
    expect(takePendingImport().vaultId).toBe('a-here')
    await pick(new Uint8Array([1, 2, 3]))
    await until(() => lastToast(), 'Invalid or corrupted file.')
  })
})
