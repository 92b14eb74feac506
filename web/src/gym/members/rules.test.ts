// @vitest-environment node
import { createRequire } from 'node:module'
import jsQR from 'jsqr'
import { beforeEach, describe, expect, it } from 'vitest'
import { i18n } from '@/i18n'
import { certificateCell, passesFilter, FILTERS } from './memberList'
import { memberPayload, formValues, splitDisplayName } from './memberForm'
import {
  cancelDefault,
  initialPlanId,
  planGone,
  previewEnd,
  renewStart,
  resumeDefault,
  subscriptionActions,
} from './subscriptionRules'
import { checkinMessage, dataUrlBlob, escapeHtml, mailtoLink, printCardHtml, qrFileName, renderQr, whatsappLink } from './checkin'
import { latestOnly } from './latest'
import { italian } from './testing/record'
import type { MemberRow, Plan, Suspension } from './types'

beforeEach(italian)

const TODAY = '2025-03-10'

describe('member list rules', () => {
  it('chips keep rows by the current status; future only under "all", cancelled and none under "none"', () => {
    const row = (status: string | null) => ({ current: status ? { status } : null }) as unknown as MemberRow
    const kept = (status: string | null) => FILTERS.filter((f) => passesFilter(row(status), f))
    expect(kept('active')).toEqual(['all', 'active'])
    expect(kept('suspended')).toEqual(['all', 'suspended'])
    expect(kept('expired')).toEqual(['all', 'expired'])
    expect(kept('exhausted')).toEqual(['all', 'expired'])
    expect(kept('cancelled')).toEqual(['all', 'none'])
    expect(kept('future')).toEqual(['all'])
    expect(kept(null)).toEqual(['all', 'none'])
  })

  it('certificate cell: missing and expired red, up to 30 days amber, later green', () => {
    const cases: [string | null, string, string][] = [
      [null, 'missing', 'red'],
      ['2025-03-09', 'expired', 'red'],
      ['2025-03-10', 'date', 'amber'],
      ['2025-04-09', 'date', 'amber'],
      ['2025-04-10', 'date', 'green'],
    ]
    for (const [expiresOn, kind, tone] of cases) {
      expect(certificateCell(expiresOn ? { expiresOn } : null, TODAY), String(expiresOn)).toEqual({ kind, tone })
    }
  })

  it('an older request is superseded by a newer one', () => {
    const latest = latestOnly()
    const first = latest.begin()
    expect(first()).toBe(true)
    const second = latest.begin()
    expect([first(), second()]).toEqual([false, true])
  })
})

describe('member form values', () => {
  it('sends the names and notes as texts and the nine other keys as null when empty', () => {
    const values = { ...formValues({}), firstName: '  Anna ', lastName: 'Rossi' }
    expect(memberPayload(values)).toEqual({
      firstName: 'Anna',
      lastName: 'Rossi',
      birthDate: null,
      taxCode: null,
      sex: null,
      email: null,
      phone: null,
      street: null,
      postalCode: null,
      city: null,
      province: null,
      notes: '',
    })
  })

  it('reads initial values once, null as empty, and trims what it sends', () => {
    const values = formValues({ firstName: 'Bea', taxCode: ' rssnna80a41h501u ', phone: null, notes: '  x  ', extra: 1 })
    expect(Object.keys(values)).toHaveLength(12)
    expect(values.phone).toBe('')
    const sent = memberPayload(values)
    expect(sent.taxCode).toBe('rssnna80a41h501u')
    expect(sent.notes).toBe('x')
    expect(sent).not.toHaveProperty('extra')
  })

  it('splits a display name into the first word and the rest', () => {
    expect(splitDisplayName('  Anna Maria De Luca ')).toEqual({ firstName: 'Anna', lastName: 'Maria De Luca' })
    expect(splitDisplayName('  Anna  ')).toEqual({ firstName: 'Anna', lastName: '' })
    expect(splitDisplayName('')).toEqual({ firstName: '', lastName: '' })
    expect(splitDisplayName('Anna\t\nRossi')).toEqual({ firstName: 'Anna', lastName: 'Rossi' })
  })
})

const open: Suspension = { id: 1, fromDate: '2025-03-01', toDate: null, reason: '' }
const closed: Suspension = { id: 2, fromDate: '2025-01-01', toDate: '2025-01-05', reason: '' }
const sub = (over: Record<string, unknown> = {}) =>
  ({
    status: 'active',
    cancelledOn: null,
    renewedBy: null,
    followedBy: null,
    suspensions: [],
    planId: 1,
    startDate: '2025-01-01',
    effectiveEnd: '2025-03-31',
    entries: null,
    ...over,
  }) as never

describe('subscription card actions', () => {
  it('offers the operations that fit, in order', () => {
    const cases: [string, Record<string, unknown>, string[]][] = [
      ['active', {}, ['renew', 'suspend', 'cancel']],
      ['active with a closed suspension', { suspensions: [closed] }, ['renew', 'suspend', 'cancel']],
      ['followed by another', { followedBy: 9 }, ['renew', 'cancel']],
      ['open suspension', { status: 'suspended', suspensions: [closed, open] }, ['resume', 'cancel']],
      ['renewed', { renewedBy: 9 }, []],
      ['renewed while suspended', { renewedBy: 9, suspensions: [open] }, ['resume']],
      ['cancelled', { cancelledOn: '2025-02-01', status: 'cancelled' }, []],
      ['future', { status: 'future' }, ['renew', 'cancel']],
      ['expired', { status: 'expired' }, ['renew', 'cancel']],
    ]
    for (const [name, over, want] of cases) expect(subscriptionActions(sub(over)), name).toEqual(want)
  })
})

describe('subscription dialog pre-fills', () => {
  const plans = [
    { id: 1, name: 'Old', active: false },
    { id: 2, name: 'Mese', active: true },
    { id: 3, name: 'Anno', active: true },
  ] as Plan[]

  it('selects the own active plan, else the first active one, none when the plan is gone', () => {
    expect(initialPlanId('renew', sub({ planId: 3 }), plans)).toBe(3)
    expect(initialPlanId('renew', sub({ planId: 1 }), plans)).toBe(2)
    expect(planGone('renew', sub({ planId: 1 }), plans)).toBe(false)
    expect(initialPlanId('sell', null, plans)).toBe(2)
    for (const planId of [null, 99]) {
      expect(planGone('renew', sub({ planId }), plans)).toBe(true)
      expect(initialPlanId('renew', sub({ planId }), plans)).toBeNull()
    }
    expect(planGone('cancel', sub({ planId: null }), plans)).toBe(false)
    expect(initialPlanId('sell', null, [plans[0]])).toBeNull()
  })

  it('resumes on yesterday or the suspension start when later; cancels a future one from its start', () => {
    expect(resumeDefault(sub({ suspensions: [{ ...open, fromDate: TODAY }] }), TODAY)).toBe(TODAY)
    expect(resumeDefault(sub({ suspensions: [{ ...open, fromDate: '2025-03-03' }] }), TODAY)).toBe('2025-03-09')
    expect(cancelDefault(sub({ startDate: '2025-04-01' }), TODAY)).toBe('2025-04-01')
    expect(cancelDefault(sub({ startDate: '2025-01-01' }), TODAY)).toBe(TODAY)
  })

  it('renews from the day after the end, or from today; an exhausted pass from the day after its last entry', () => {
    expect(renewStart(sub(), 'fromEnd', TODAY)).toBe('2025-04-01')
    expect(renewStart(sub(), 'fromToday', TODAY)).toBe(TODAY)
    const exhausted = (exhaustedOn: string) =>
      sub({ status: 'exhausted', entries: { total: 10, used: 10, remaining: 0, exhaustedOn } })
    expect(renewStart(exhausted('2025-03-08'), 'fromToday', TODAY)).toBe(TODAY)
    expect(renewStart(exhausted(TODAY), 'fromToday', TODAY)).toBe('2025-03-11')
    expect(previewEnd('2025-01-31', { durationN: 1, durationUnit: 'month' })).toBe('2025-02-28')
    expect(previewEnd('', { durationN: 1, durationUnit: 'month' })).toBe('')
    expect(previewEnd(TODAY, null)).toBe('')
  })
})

describe('check-in texts', () => {
  const t = i18n.global.t as (k: string, n?: Record<string, unknown>) => string

  it('WhatsApp digits without the international prefix; no link without digits', () => {
    expect(whatsappLink('0039 333 12 34 567', 'ciao')).toBe('https://wa.me/393331234567?text=ciao')
    expect(whatsappLink(' +39 333 1234567 ', 'a b&c')).toBe('https://wa.me/393331234567?text=a%20b%26c')
    expect(whatsappLink('+- ()', 'x')).toBeNull()
    expect(whatsappLink(null, 'x')).toBeNull()
  })

  it('mailto keeps "@" and encodes the rest of the address, so it cannot add recipients', () => {
    const link = mailtoLink('a@b.it?bcc=x@y.z', 'Oggetto', 'Ciao & PIN')!
    expect(link).toBe('mailto:a@b.it%3Fbcc%3Dx@y.z?subject=Oggetto&body=Ciao%20%26%20PIN')
    const url = new URL(link)
    expect([...url.searchParams.keys()]).toEqual(['subject', 'body'])
    expect(decodeURIComponent(url.pathname)).toBe('a@b.it?bcc=x@y.z')
    expect(mailtoLink('  ', 's', 'b')).toBeNull()
  })

  it('message with the PIN line only while the switch is on and a PIN exists', () => {
    const m = { firstName: 'Anna', lastName: 'Rossi' }
    const base = "Ciao Anna, questo è il tuo codice per entrare in palestra: mostralo al tablet all'ingresso."
    expect(checkinMessage(t, m, { code: 'c', pin: '012345' }, true)).toBe(`${base}\nIl tuo PIN: 012345`)
    expect(checkinMessage(t, m, { code: 'c', pin: '012345' }, false)).toBe(base)
    expect(checkinMessage(t, m, { code: 'c', pin: null }, true)).toBe(base)
  })

  it('image file name and escaped printable card', () => {
    expect(qrFileName({ firstName: 'Anna  Maria', lastName: 'De Luca' })).toBe('qr-de-luca-anna-maria.png')
    // Characters a file name cannot hold become "_": every part of the name stays.
    expect(qrFileName({ firstName: '</b> Ñandú Łukasz Zoë & <b>', lastName: "Dell'Orto/Bianchi" })).toBe(
      "qr-dell'orto_bianchi-__b_-ñandú-łukasz-zoë-&-_b_.png",
    )
    expect(qrFileName({ firstName: 'A:B*C?"D|E\\F\u0001', lastName: 'x' })).toBe('qr-x-a_b_c__d_e_f_.png')
    expect(escapeHtml(`<a href="x">R&D's</a>`)).toBe('&lt;a href=&quot;x&quot;&gt;R&amp;D&#39;s&lt;/a&gt;')
    const html = printCardHtml({ name: 'Tom & <Jerry>', image: 'data:image/png;base64,AA"', pin: { label: 'PIN', value: '123456' } })
    expect(html).toMatch(/^<!DOCTYPE html>/)
    expect(html).toContain('<meta charset="utf-8">')
    expect(html).toContain('<title>Tom &amp; &lt;Jerry&gt;</title>')
    expect(html).toContain('<h1>Tom &amp; &lt;Jerry&gt;</h1>')
    expect(html).toContain('src="data:image/png;base64,AA&quot;" alt="QR"')
    expect(html).toContain('<p>PIN: <b>123456</b></p>')
    expect(printCardHtml({ name: 'x', image: '', pin: null })).not.toContain('<p>')
  })

  it('the image to save is the bytes of the shown data URL', async () => {
    const url = await renderQr('AbC-123_xyz')
    const blob = dataUrlBlob(url)
    expect(blob?.type).toBe('image/png')
    expect(Buffer.from(await blob!.arrayBuffer()).equals(Buffer.from(url.split(',')[1], 'base64'))).toBe(true)
    for (const bad of ['', 'data:image/png,AAAA', 'data:image/png;base64,@@', 'https://x/y.png']) expect(dataUrlBlob(bad)).toBeNull()
  })

  it('renders the QR as a PNG that decodes to "qvb1:" and the code', async () => {
    const url = await renderQr('AbC-123_xyz')
    expect(url).toMatch(/^data:image\/png;base64,/)
    const require = createRequire(import.meta.url)
    const { PNG } = require('pngjs') as { PNG: { sync: { read(b: Buffer): { width: number; height: number; data: Buffer } } } }
    const png = PNG.sync.read(Buffer.from(url.split(',')[1], 'base64'))
    expect(png.width).toBe(240)
    const found = jsQR(new Uint8ClampedArray(png.data), png.width, png.height)
    expect(found?.data).toBe('qvb1:AbC-123_xyz')
  })
})
