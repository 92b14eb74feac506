import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory, createRouter } from 'vue-router'
import { FileDropZone } from '@/components'
import { getDb, getEntries, putEntries, upsertAthlete } from '@/db'
import { i18n } from '@/i18n'
import { useToast } from '@/services/toast'
import { BACKENDS, resetBackendGlobals } from '@/vault/testing/backends'
import CardioImportView from '@/views/CardioImportView.vue'
import { decodeFit, fitToEntry } from './import'
import { FIT_MAX_BYTES, FIT_MAX_MESSAGES } from './decode'
import { FitBuilder, T, recordFloodFile, runFile } from './testing'

// Pages mount, read the store and draw: give them room on a busy machine.
vi.setConfig({ testTimeout: 20_000 })

const desktop = BACKENDS.find((b) => b.desktop)!
const { toasts } = useToast()
const g = globalThis as Record<string, unknown>
type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>
let hook: ((cmd: string) => Promise<unknown> | undefined) | null = null
const mounted: { unmount(): void }[] = []

async function openView() {
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/a/:vaultId/cardio/import', component: CardioImportView }, { path: '/:p(.*)*', component: { template: '<div/>' } }] })
  await router.push('/a/v1/cardio/import')
  const w = mount({ template: '<RouterView />' }, { global: { plugins: [i18n, router] }, attachTo: document.body })
  mounted.push(w)
  await vi.waitFor(() => expect(w.find('[data-testid="athlete-name"]').text()).toBe('Ada'))
  return w
}
const state = (w: ReturnType<typeof mount>) => w.find('[data-testid="cardio-import"]').attributes('data-state')
async function drop(w: ReturnType<typeof mount>, bytes: Uint8Array, name = 'morning.fit') {
  w.findComponent(FileDropZone).vm.$emit('file', new File([bytes as BlobPart], name))
  for (let i = 0; i < 5; i++) await flushPromises()
}
const lastToast = () => toasts.value.at(-1)

beforeEach(async () => {
  i18n.global.locale.value = 'en'
  toasts.value = []
  await desktop.open()
  const inner = g.__QV_INVOKE__ as Invoke
  g.__QV_INVOKE__ = (cmd: string, args: Record<string, unknown> = {}) => hook?.(cmd) ?? inner(cmd, args)
  await upsertAthlete(await getDb(), 'v1', { displayName: 'Ada' })
})
afterEach(() => {
  hook = null
  for (const w of mounted.splice(0)) w.unmount()
  resetBackendGlobals()
  document.body.innerHTML = ''
})

describe('CardioImportView', () => {
  it('previews, confirms, and on a second import of the file says it is already present', async () => {
    const w = await openView()
    await drop(w, runFile())
    await vi.waitFor(() => expect(state(w)).toBe('preview'))
    expect(w.find('[data-testid="fit-sport"]').text()).toBe('running · live')
    expect(w.find('[data-testid="fit-start"]').text()).toBe('2025-06-01 07:00')
    expect([w.find('[data-testid="fit-distance"]').text(), w.find('[data-testid="fit-time"]').text(), w.find('[data-testid="fit-hr"]').text()]).toEqual(['5.00 km', '30:00', '152/171'])
    expect(w.find('[data-testid="fit-status"]').text()).toBe(i18n.global.t('cardioImport.newSession'))
    await w.find('[data-testid="fit-confirm"]').trigger('click')
    await vi.waitFor(() => expect(state(w)).toBe('done'))
    expect(lastToast()).toMatchObject({ type: 'success', message: i18n.global.t('cardioImport.complete') })
    expect(w.find('[data-testid="fit-open-session"]').attributes('href')).toBe('/a/v1/s/cardio/fit-84a3d65b09d8980a')

    const again = await openView()
    await drop(again, runFile(false))
    await vi.waitFor(() => expect(state(again)).toBe('preview'))
    expect(again.find('[data-testid="fit-status"]').text()).toBe(i18n.global.t('cardioImport.alreadyPresent'))
    await again.find('[data-testid="fit-confirm"]').trigger('click')
    await vi.waitFor(() => expect(state(again)).toBe('done'))
    const db = await getDb()
    expect((await getEntries(db, 'v1')).map((e) => e.id)).toEqual(['fit-84a3d65b09d8980a'])
    expect((await db.getAll('imports')).map((i: { fileName: string }) => i.fileName)).toEqual(['device.fit', 'device.fit'])
  })

  it('says that confirming replaces a stored copy with other data, not that nothing changes', async () => {
    const own = await fitToEntry(decodeFit(runFile()))
    await putEntries(await getDb(), 'v1', [{ ...own, updatedAt: '2000-01-01T00:00:00.000Z', hash: 'sha256:other', payload: { ...own.payload, calories: 1 } }])
    const w = await openView()
    await drop(w, runFile())
    await vi.waitFor(() => expect(state(w)).toBe('preview'))
    const status = w.find('[data-testid="fit-status"]')
    expect([status.attributes('data-status'), status.text()]).toEqual(['replaces', i18n.global.t('cardioImport.replacesStored')])
    expect(status.text()).not.toBe(i18n.global.t('cardioImport.alreadyPresent'))
  })

  it('shows the text of each failure and stays on pick', async () => {
    const w = await openView()
    const cases: [Uint8Array, string][] = [
      [new Uint8Array(5), 'cardioImport.errInvalid'],
      [new FitBuilder().define(0, 0, [[3, T.uint32z]]).data(0, [5]).build(), 'cardioImport.errEmpty'],
      [new FitBuilder().raw(0x80).build(), 'cardioImport.errUnsupported'],
    ]
    for (const [bytes, key] of cases) {
      await drop(w, bytes)
      await vi.waitFor(() => expect(lastToast()).toMatchObject({ type: 'error', message: i18n.global.t(key) }))
      expect(state(w)).toBe('pick')
    }
  })

  it('calls a file past the reader\'s bounds too large, with the bounds, in the screen\'s language', async () => {
    const w = await openView()
    const tooLarge = {
      en: 'FIT file too large to import: the program reads files of at most 32 MiB and 700,000 messages (a week at one record a second, with its laps).',
      it: 'File FIT troppo grande da importare: il programma legge file fino a 32 MiB e 700.000 messaggi (una settimana a un punto al secondo, con i giri).',
    }
    // One message past the bound, in a file well within the size bound.
    await drop(w, recordFloodFile(16 + 6 + FIT_MAX_MESSAGES))
    await vi.waitFor(() => expect(lastToast()).toMatchObject({ type: 'error', message: tooLarge.en }))
    expect(state(w)).toBe('pick')
    // A file past the size bound, refused before it is read.
    i18n.global.locale.value = 'it'
    toasts.value = []
    await drop(w, new Uint8Array(FIT_MAX_BYTES + 1))
    await vi.waitFor(() => expect(lastToast()).toMatchObject({ type: 'error', message: tooLarge.it }))
    expect(state(w)).toBe('pick')
  })

  it('keeps the preview after a failed write, so Confirm can be tried again', async () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {})
    const w = await openView()
    await drop(w, runFile())
    await vi.waitFor(() => expect(state(w)).toBe('preview'))
    hook = (cmd) => (cmd === 'db_tx' ? Promise.reject({ code: 'db/locked', message: 'database bloccato' }) : undefined)
    await w.find('[data-testid="fit-confirm"]').trigger('click')
    await vi.waitFor(() => expect(lastToast()).toMatchObject({ type: 'error', message: i18n.global.t('common.error') }))
    expect(state(w)).toBe('preview')
    expect(w.find('[data-testid="fit-status"]').text()).toBe(i18n.global.t('cardioImport.newSession'))
    hook = null
    await w.find('[data-testid="fit-confirm"]').trigger('click')
    await vi.waitFor(() => expect(state(w)).toBe('done'))
    expect(await getEntries(await getDb(), 'v1')).toHaveLength(1)
    err.mockRestore()
  })
})
