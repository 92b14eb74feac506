import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { getAthlete, putEntries, putSection, STORES, upsertAthlete, type DbHandle } from '@/db'
import { i18n } from '@/i18n'
import { useToast } from '@/services/toast'
import { resetBackendGlobals } from '@/vault/testing/backends'
import { emptyDb, mountPage, settle } from '@/athlete/testing/pages'
import { getExerciseGroups, setExerciseGroup } from '@/athlete/models/exerciseMap'
import type { MuscleGroup } from '@/athlete/models/muscleMap'
import { parseVaultFile, triggerDownload, VaultTooLarge } from '@/vault'
import AthleteSettings from './AthleteSettings.vue'

vi.mock('@/vault/exportVault', async (original) => {
  const real = await original<typeof import('@/vault/exportVault')>()
  return { ...real, triggerDownload: vi.fn(), buildVaultFile: vi.fn(real.buildVaultFile) }
})

const V = 'v-set'
let db: DbHandle
const mounted: Array<{ unmount(): void }> = []
/**
 * The cap on waiting for the export's key work (600,000 PBKDF2 rounds to write the file and as many
 * to read it back): under a second on a quiet machine, many seconds on two loaded cores. Only a
 * hang ends there.
 */
const KEY_WORK_CAP_MS = 180_000
const toasts = () => useToast().toasts.value.map((t) => `${t.type}: ${t.message}`)
const stubs = { ImportForAthlete: true, SyncReceiveModal: true, SyncQrLink: true, AthleteMemberLink: true }

async function open() {
  const r = await mountPage(AthleteSettings, '/a/:vaultId/settings', `/a/${V}/settings`, stubs)
  mounted.push(r.w)
  return r
}
const anchorInput = (w: Awaited<ReturnType<typeof open>>['w'], key: string) => w.get(`[data-anchor="${key}"] input`)

// A run whose samples give an HR max of 180.
const run = { kind: 'cardio', id: 'r1', startedAt: '2025-01-01T07:00:00Z', payload: { sport: 'run', maxHr: 180, distanceM: 5000, elapsedSec: 1500 } }

beforeEach(async () => {
  i18n.global.locale.value = 'en'
  useToast().toasts.value.splice(0)
  db = await emptyDb()
  await upsertAthlete(db, V, { displayName: 'Anna Rossi', anchors: { hrMax: { value: 190, source: 'manual' } } })
  await putEntries(db, V, [run])
})
afterEach(() => {
  for (const w of mounted.splice(0)) w.unmount()
  resetBackendGlobals()
  document.body.innerHTML = ''
  vi.restoreAllMocks()
})

describe('AthleteSettings', () => {
  it('an empty name restores the stored one without a write; a new name is stored', async () => {
    const { w } = await open()
    expect(w.get('[data-testid="settings-title"]').text()).toBe('Settings — Anna Rossi')
    const put = vi.spyOn(db, 'put')
    const name = w.get('[data-testid="settings-name"]')
    await name.setValue('   ')
    await settle()
    expect((name.element as HTMLInputElement).value).toBe('Anna Rossi')
    expect(put).not.toHaveBeenCalled()
    await name.setValue(' Anna Bianchi ')
    await settle()
    expect((await getAthlete(db, V))?.displayName).toBe('Anna Bianchi')
    expect(w.get('[data-testid="settings-title"]').text()).toBe('Settings — Anna Bianchi')
  })

  it('clearing a manual HR max stores it as automatic and shows the estimate; re-estimate removes it', async () => {
    const { w } = await open()
    const hr = anchorInput(w, 'hrMax')
    expect((hr.element as HTMLInputElement).value).toBe('190')
    expect(w.get('[data-anchor="hrMax"] [data-testid="anchor-source"]').text()).toBe('manual')
    await hr.setValue('')
    await settle()
    expect((await getAthlete(db, V))?.anchors.hrMax).toEqual({ value: null, source: 'auto' })
    expect((hr.element as HTMLInputElement).value).toBe('180')
    expect(w.get('[data-anchor="hrMax"] [data-testid="anchor-source"]').text()).toBe('auto')

    const lthr = anchorInput(w, 'lthr')
    await lthr.setValue('165')
    await settle()
    expect((await getAthlete(db, V))?.anchors.lthr).toEqual({ value: 165, source: 'manual' })
    await w.get('[data-anchor="lthr"] [data-testid="anchor-reestimate"]').trigger('click')
    await settle()
    expect((await getAthlete(db, V))?.anchors).not.toHaveProperty('lthr')
    expect((lthr.element as HTMLInputElement).value).toBe('')
  })

  it('a name and an anchor changed back to back are both stored', async () => {
    const { w } = await open()
    const name = w.get('[data-testid="settings-name"]')
    const hr = anchorInput(w, 'hrRest')
    ;(name.element as HTMLInputElement).value = 'Anna B'
    await name.trigger('input')
    ;(hr.element as HTMLInputElement).value = '48'
    await hr.trigger('input')
    // Both changes leave before either write has finished.
    void name.trigger('change')
    void hr.trigger('change')
    await settle(30)
    const stored = await getAthlete(db, V)
    expect(stored?.displayName).toBe('Anna B')
    expect(stored?.anchors).toMatchObject({ hrMax: { value: 190, source: 'manual' }, hrRest: { value: 48, source: 'manual' } })
  })

  it('a failed write toasts and shows the stored value again (name, anchor, muscle group, export)', async () => {
    await putEntries(db, V, [{ kind: 'strength', id: 's1', startedAt: '2025-01-02T07:00:00Z', payload: { exercises: [{ name: 'Squat' }, { name: '' }] } }])
    const { w } = await open()
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const put = vi.spyOn(db, 'put').mockRejectedValue({ code: 'db/io', message: 'disk' })

    const name = w.get('[data-testid="settings-name"]')
    await name.setValue('Other')
    await settle()
    expect((name.element as HTMLInputElement).value).toBe('Anna Rossi')

    const hr = anchorInput(w, 'hrMax')
    await hr.setValue('200')
    await settle()
    expect((hr.element as HTMLInputElement).value).toBe('190')

    const select = w.get('[data-testid="muscle-select"]')
    expect((select.element as HTMLSelectElement).value).toBe('gambe')
    await select.setValue('petto')
    await settle()
    expect((select.element as HTMLSelectElement).value).toBe('gambe')

    vi.spyOn(db, 'getAllFromIndex').mockRejectedValueOnce({ code: 'db/io', message: 'disk' })
    await w.get('[data-testid="export-button"]').trigger('click')
    await settle()
    expect(toasts()).toEqual([
      'error: The change was not saved.',
      'error: The change was not saved.',
      'error: The change was not saved.',
      'error: Export failed.',
    ])
    put.mockRestore()
    expect((await getAthlete(db, V))?.displayName).toBe('Anna Rossi')
  })

  it('a muscle-group choice is stored for every athlete; the table pages by 15 and needs a named exercise', async () => {
    const names = Array.from({ length: 16 }, (_, i) => ({ name: `Ex ${String(i).padStart(2, '0')}` }))
    await putEntries(db, V, [{ kind: 'strength', id: 's1', startedAt: '2025-01-02T07:00:00Z', payload: { exercises: names } }])
    const { w } = await open()
    expect(w.findAll('[data-testid="muscle-row"]')).toHaveLength(15)
    expect(w.get('[data-testid="muscle-page"]').text()).toBe('1 / 2')
    await w.findAll('[data-testid="muscle-select"]')[0].setValue('core')
    await settle()
    expect(await getExerciseGroups(db, 'someone-else')).toEqual({ 'ex 00': 'core' })
    await w.get('[data-testid="muscle-next"]').trigger('click')
    expect(w.findAll('[data-testid="muscle-row"]').map((r) => r.attributes('data-exercise'))).toEqual(['Ex 15'])

    await upsertAthlete(db, 'v-none', { displayName: 'No lifts' })
    const other = await mountPage(AthleteSettings, '/a/:vaultId/settings', '/a/v-none/settings', stubs)
    mounted.push(other.w)
    expect(other.w.find('[data-testid="settings-muscles"]').exists()).toBe(false)
  })

  it('a correction naming a group outside the list stays chosen, as stored; another choice stores its code', async () => {
    await putEntries(db, V, [{ kind: 'strength', id: 's1', startedAt: '2025-01-02T07:00:00Z', payload: { exercises: [{ name: 'Squat' }, { name: 'Hip thrust' }] } }])
    await setExerciseGroup(db, V, 'Hip thrust', 'glutei' as MuscleGroup)
    const { w } = await open()
    const select = (name: string) => w.get(`[data-testid="muscle-row"][data-exercise="${name}"] [data-testid="muscle-select"]`)
    const [squat, hip] = [select('Squat'), select('Hip thrust')]
    const values = (s: typeof squat) => s.findAll('option').map((o) => o.attributes('value'))
    expect(values(hip)).toEqual([...values(squat), 'glutei'])
    expect((hip.element as HTMLSelectElement).value).toBe('glutei')
    expect(hip.find('option[value="glutei"]').text()).toBe('Glutei')
    await squat.setValue('schiena')
    await settle()
    expect(await getExerciseGroups(db, V)).toEqual({ squat: 'schiena', 'hip thrust': 'glutei' })
  })

  it('deletion asks, toasts and goes to the roster; a failure toasts and stays', async () => {
    const { w, router } = await open()
    expect(w.find('athlete-member-link-stub').exists()).toBe(false)
    await w.get('[data-testid="delete-start"]').trigger('click')
    expect(w.get('[data-testid="settings-delete"]').text()).toContain('Delete this athlete?')
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const del = vi.spyOn(db, 'delete').mockRejectedValueOnce({ code: 'db/io', message: 'disk' })
    await w.get('[data-testid="delete-confirm"]').trigger('click')
    await settle()
    expect(toasts()).toEqual(['error: The athlete could not be deleted.'])
    expect(router.currentRoute.value.path).toBe(`/a/${V}/settings`)
    del.mockRestore()
    await w.get('[data-testid="delete-confirm"]').trigger('click')
    await settle()
    expect(toasts().at(-1)).toBe('success: Athlete deleted.')
    expect(router.currentRoute.value.path).toBe('/')
    expect(await getAthlete(db, V)).toBeUndefined()
    expect(await db.getAllFromIndex(STORES.entries, 'byVault', V)).toEqual([])
  })

  it('reads everything again after an import from the page; the QR link hides after its import', async () => {
    const { w } = await open()
    await putSection(db, V, 'settings', [{ key: 'misc:app_settings', value: { weight: 61, sex: 'F' } }])
    expect(w.find('[data-testid="settings-profile"]').exists()).toBe(false)
    w.getComponent({ name: 'ImportForAthlete' }).vm.$emit('imported', 3)
    await settle()
    expect(w.get('[data-testid="profile-sex"]').text()).toBe('Female')
    expect(w.get('[data-testid="profile-weight"]').text()).toBe('61 kg')
    await w.get('[data-testid="qr-toggle"]').trigger('click')
    expect(w.get('[data-testid="qr-toggle"]').text()).toBe('Hide QR')
    w.getComponent({ name: 'SyncQrLink' }).vm.$emit('imported', 1)
    await settle()
    expect(w.find('sync-qr-link-stub').exists()).toBe(false)
    expect(w.get('[data-testid="qr-toggle"]').text()).toBe('Show QR')
  })

  it('an encrypted export is written only under a passphrase typed; one too large to read back is not written', { timeout: KEY_WORK_CAP_MS }, async () => {
    const { buildVaultFile } = await import('@/vault/exportVault')
    vi.mocked(triggerDownload).mockClear()
    const { w } = await open()
    const button = () => w.get('[data-testid="export-button"]')
    const enabled = () => button().attributes('disabled') === undefined
    expect(enabled()).toBe(true)
    await w.get('[data-testid="export-encrypt"]').setValue(true)
    expect(enabled()).toBe(false)
    await w.get('[data-testid="export-passphrase"]').setValue('Sole-Luna7')
    expect(enabled()).toBe(true)
    await button().trigger('click')
    await vi.waitFor(() => expect(triggerDownload).toHaveBeenCalledTimes(1), { timeout: KEY_WORK_CAP_MS })
    const [blob] = vi.mocked(triggerDownload).mock.calls[0]
    const bytes = new Uint8Array(await (blob as Blob).arrayBuffer())
    expect((await parseVaultFile(bytes, { passphrase: 'Sole-Luna7' })).inner.manifest).toMatchObject({ entryCount: 1 })

    vi.spyOn(console, 'error').mockImplementation(() => {})
    vi.mocked(buildVaultFile).mockRejectedValueOnce(new VaultTooLarge(200 * 1024 * 1024 + 1, 128 * 1024 * 1024))
    await button().trigger('click')
    await vi.waitFor(
      () => expect(toasts().at(-1)).toBe('error: The file was not written: this athlete’s data (201 MB) is more than the 128 MB an import can read back.'),
      { timeout: KEY_WORK_CAP_MS },
    )
    expect(triggerDownload).toHaveBeenCalledTimes(1)
  })
})
