import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { i18n } from '@/i18n'
import { useConfirm } from '@/services/confirm'
import { useToast } from '@/services/toast'
import { triggerDownload } from '@/vault/exportVault'
import MemberCheckin from './MemberCheckin.vue'
import { crmFailure, italian, recordCrm } from './testing/record'

vi.mock('@/vault/exportVault', () => ({ triggerDownload: vi.fn() }))
vi.mock('./checkin', async (importOriginal) => {
  const real = await importOriginal<typeof import('./checkin')>()
  return { ...real, renderQr: vi.fn(async (code: string) => `data:image/png;base64,${code}`) }
})

const global = { plugins: [i18n] }
const MEMBER = { firstName: 'Anna', lastName: 'De Luca', phone: '0039 333 12 34 567', email: 'a@b.it?bcc=x@y.z' }

function visits(n: number) {
  return Array.from({ length: n }, (_, i) => ({
    id: n - i,
    memberId: 1,
    at: `2025-03-${String(30 - i).padStart(2, '0')}T08:${String(i).padStart(2, '0')}:00`,
    direction: i % 2 ? 'out' : 'in',
  }))
}

async function card(pinEnabled: boolean, handlers: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  const rec = recordCrm({
    crm_member_checkin_get: () => ({ code: 'CODE1', pin: '123456' }),
    crm_member_visits: () => visits(30),
    ...handlers,
  })
  const wrapper = mount(MemberCheckin, { global, props: { memberId: 1, member: MEMBER, pinEnabled }, attachTo: document.body })
  await flushPromises()
  return { rec, wrapper }
}

beforeEach(() => {
  italian()
  useToast().toasts.value.splice(0)
})
afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
  document.body.innerHTML = ''
  globalThis.__QV_INVOKE__ = undefined
})

describe('MemberCheckin', () => {
  it('creates missing codes, shows the QR, the links and the ten newest passes', async () => {
    const { rec, wrapper } = await card(true, {
      crm_member_checkin_get: () => null,
      crm_member_checkin_codes: () => ({ code: 'NEW', pin: '654321' }),
    })
    expect(rec.sent.map((s) => s.cmd)).toEqual(['crm_member_checkin_get', 'crm_member_visits', 'crm_member_checkin_codes'])
    expect(rec.of('crm_member_checkin_codes')).toEqual([{ memberId: 1 }])
    expect(wrapper.get('[data-testid="checkin-qr"]').attributes('src')).toBe('data:image/png;base64,NEW')
    await wrapper.get('[data-testid="checkin-save"]').trigger('click')
    const [[blob, name]] = vi.mocked(triggerDownload).mock.calls as [[Blob, string]]
    expect([name, blob.type, [...new Uint8Array(await blob.arrayBuffer())]]).toEqual(['qr-de-luca-anna.png', 'image/png', [...Buffer.from('NEW', 'base64')]])
    expect(wrapper.get('[data-testid="checkin-pin"]').text()).toContain('654321')
    const wa = wrapper.get('[data-testid="checkin-whatsapp"]').attributes('href')!
    expect(wa).toMatch(/^https:\/\/wa\.me\/393331234567\?text=/)
    expect(decodeURIComponent(wa.split('text=')[1])).toContain('Il tuo PIN: 654321')
    const mail = wrapper.get('[data-testid="checkin-email"]').attributes('href')!
    expect(mail.startsWith('mailto:a@b.it%3Fbcc%3Dx@y.z?subject=')).toBe(true)
    expect([...new URL(mail).searchParams.keys()]).toEqual(['subject', 'body'])
    const passes = wrapper.findAll('[data-testid="checkin-pass"]')
    expect(passes).toHaveLength(10)
    const cells = (i: number) => passes[i].findAll('span').map((s) => s.text())
    expect(cells(0)).toEqual(['30/03/2025 08:00', 'Ingresso'])
    expect(cells(1)).toEqual(['29/03/2025 08:01', 'Uscita'])
  })

  it('with the PIN switch off no PIN is on screen, in the messages or on the printed card', async () => {
    const { wrapper } = await card(false)
    expect(wrapper.find('[data-testid="checkin-pin"]').exists()).toBe(false)
    expect(wrapper.find('[data-testid="checkin-pin-form"]').exists()).toBe(false)
    expect(wrapper.text()).not.toContain('123456')
    for (const id of ['checkin-whatsapp', 'checkin-email']) {
      const text = decodeURIComponent(wrapper.get(`[data-testid="${id}"]`).attributes('href')!)
      expect(text).toContain('Ciao Anna')
      expect(text).not.toContain('PIN')
    }
    let printed = ''
    vi.spyOn(window, 'print').mockImplementation(() => {
      printed = document.querySelector('.print-sheet')!.innerHTML
    })
    await wrapper.get('[data-testid="checkin-print"]').trigger('click')
    expect(printed).toContain('<h1>Anna De Luca</h1>')
    expect(printed).not.toContain('123456')
  })

  it('prints the card alone from the page, names escaped; a print that fails shows the error toast', async () => {
    recordCrm({ crm_member_checkin_get: () => ({ code: 'C', pin: '123456' }), crm_member_visits: () => [] })
    const wrapper = mount(MemberCheckin, {
      global,
      props: { memberId: 1, member: { ...MEMBER, firstName: 'Tom & <b>' }, pinEnabled: true },
      attachTo: document.body,
    })
    await flushPromises()
    expect(wrapper.text()).toContain('Nessun passaggio.')
    const seen: Array<{ title: string; sheet: string }> = []
    const print = vi.spyOn(window, 'print').mockImplementation(() => {
      seen.push({ title: document.title, sheet: document.querySelector('body > .print-sheet')!.innerHTML })
    })
    await wrapper.get('[data-testid="checkin-print"]').trigger('click')
    expect(print).toHaveBeenCalledTimes(1)
    expect(seen[0].title).toBe('Tom & <b> De Luca')
    expect(seen[0].sheet).toBe('<h1>Tom &amp; &lt;b&gt; De Luca</h1><img src="data:image/png;base64,C" alt="QR"><p>PIN: <b>123456</b></p>')
    expect(useToast().toasts.value).toEqual([])
    print.mockImplementation(() => {
      throw new Error('no printer')
    })
    await wrapper.get('[data-testid="checkin-print"]').trigger('click')
    expect(document.querySelector('.print-sheet')).toBeNull()
    expect(useToast().toasts.value.map((t) => [t.type, t.message])).toEqual([['error', 'Qualcosa è andato storto.']])
    wrapper.unmount()
    expect(document.querySelector('.print-sheet')).toBeNull()
  })

  it('Change PIN needs six digits; a taken PIN shows under the form and keeps the field', async () => {
    const { rec, wrapper } = await card(true, {
      crm_member_set_pin: (a) => (a.pin === '111111' ? crmFailure('crm/pin-taken') : { code: 'CODE1', pin: a.pin }),
    })
    const input = wrapper.get('[data-testid="checkin-pin-input"]')
    const button = () => wrapper.get('[data-testid="checkin-pin-save"]')
    expect(input.attributes('maxlength')).toBe('6')
    for (const [typed, enabled] of [['12345', false], ['12a456', false], ['012345', true]] as const) {
      await input.setValue(typed)
      expect(button().attributes('disabled') === undefined, typed).toBe(enabled)
    }
    await input.setValue('111111')
    await wrapper.get('form').trigger('submit')
    await flushPromises()
    expect(wrapper.get('[data-testid="checkin-pin-error"]').text()).toBe('PIN già usato da un altro iscritto.')
    expect((input.element as HTMLInputElement).value).toBe('111111')
    await input.setValue('012345')
    await wrapper.get('form').trigger('submit')
    await flushPromises()
    expect(rec.of('crm_member_set_pin').at(-1)).toEqual({ memberId: 1, pin: '012345' })
    expect(wrapper.find('[data-testid="checkin-pin-error"]').exists()).toBe(false)
    expect((input.element as HTMLInputElement).value).toBe('')
    expect(wrapper.get('[data-testid="checkin-pin"]').text()).toContain('012345')
    expect(useToast().toasts.value.map((t) => t.message)).toEqual(['PIN salvato.'])
  })

  it('regenerates the QR only after the danger confirmation', async () => {
    const { rec, wrapper } = await card(true, { crm_member_regenerate_code: () => ({ code: 'FRESH', pin: '123456' }) })
    const { state, cancel, accept } = useConfirm()
    await wrapper.get('[data-testid="checkin-regenerate"]').trigger('click')
    expect(state.value).toMatchObject({ title: 'Rigenerare il QR?', confirmLabel: 'Rigenera QR', danger: true })
    cancel()
    await flushPromises()
    expect(rec.of('crm_member_regenerate_code')).toHaveLength(0)
    await wrapper.get('[data-testid="checkin-regenerate"]').trigger('click')
    accept()
    await flushPromises()
    expect(rec.of('crm_member_regenerate_code')).toEqual([{ memberId: 1 }])
    expect(wrapper.get('[data-testid="checkin-qr"]').attributes('src')).toBe('data:image/png;base64,FRESH')
    expect(useToast().toasts.value.map((t) => t.message)).toEqual(['Nuovo QR creato.'])
  })

  it('a failed code read is an error toast and the card says there are no codes; failed passes are silent', async () => {
    const { wrapper } = await card(true, {
      crm_member_checkin_get: () => crmFailure('crm/member-not-found'),
      crm_member_visits: () => crmFailure('db/io'),
    })
    expect(wrapper.get('[data-testid="checkin-no-codes"]').text()).toBe('Nessun codice ancora.')
    expect(useToast().toasts.value.map((t) => [t.type, t.message])).toEqual([['error', 'Iscritto non trovato.']])
  })
})
