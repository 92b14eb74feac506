import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, it } from 'vitest'
import { defineComponent, h, nextTick } from 'vue'
import { i18n } from '@/i18n'
import { useConfirm } from '@/services/confirm'
import { themeColor } from '@/theme'
import ConfirmHost from '@/components/ConfirmHost.vue'
import MemberAvatar from './components/MemberAvatar.vue'
import PageHeader from './components/PageHeader.vue'
import {
  AREA_STYLES,
  AVATAR_COLORS,
  KIND_COLORS,
  NEUTRAL_COLOR,
  chipStyle,
  itemColor,
  memberColor,
  memberInitials,
  occupancyColor,
  railStyle,
  statusColor,
} from './palette'
import { useConfirmRemove, type RemoveKind } from './useConfirmRemove'

afterEach(() => {
  i18n.global.locale.value = 'en'
  document.body.innerHTML = ''
})

describe('palette', () => {
  it('memberColor: |id| mod 8, anything unreadable counts as 0', () => {
    expect(memberColor(-3)).toBe(memberColor(3))
    expect(memberColor(3)).toBe(AVATAR_COLORS[3])
    expect(memberColor(11)).toBe(AVATAR_COLORS[3])
    expect(memberColor('9')).toBe(AVATAR_COLORS[1])
    for (const v of ['abc', null, undefined, NaN, Infinity]) expect(memberColor(v)).toBe(AVATAR_COLORS[0])
  })

  it.each([
    ['  anna ', 'rossi', 'AR'],
    ['', '', '?'],
    ['   ', ' ', '?'],
    [undefined, 'verdi', 'V'],
    ['élodie', '', 'É'],
  ])('memberInitials(%j, %j) = %s', (first, last, want) => {
    expect(memberInitials(first, last)).toBe(want)
  })

  it.each([
    [0, 0, '#fb7185'],
    [10, 10, '#fb7185'],
    [11, 10, '#fb7185'],
    [8, 10, '#fbbf24'],
    [7, 10, '#34d399'],
    [28, 35, '#fbbf24'],
    [0, 5, '#34d399'],
  ])('occupancyColor(%d, %d) = %s', (booked, capacity, want) => {
    expect(occupancyColor(booked, capacity)).toBe(want)
  })

  it('item and status colours fall back to generic and neutral', () => {
    expect(itemColor({ kind: 'lesson', color: '#123456' })).toBe('#123456')
    expect(itemColor({ kind: 'lesson' })).toBe(KIND_COLORS.lesson)
    expect(itemColor({ kind: 'constructor' })).toBe(KIND_COLORS.generic)
    expect(itemColor(null)).toBe(KIND_COLORS.generic)
    expect(statusColor('suspended')).toBe('#fbbf24')
    expect(statusColor('cancelled')).toBe(NEUTRAL_COLOR)
    expect(statusColor('toString')).toBe(NEUTRAL_COLOR)
  })

  it('style objects', () => {
    expect(railStyle('#38bdf8')).toEqual({ '--rail': '#38bdf8' })
    expect(chipStyle('#38bdf8')).toEqual({
      background: '#38bdf826',
      borderColor: '#38bdf855',
      color: themeColor('#38bdf8'),
    })
    expect(chipStyle('#38bdf8', '33', '66')).toMatchObject({ background: '#38bdf833', borderColor: '#38bdf866' })
  })
})

describe('PageHeader', () => {
  it('shows the area icon, the title and the end slot; the subtitle only when given', () => {
    const w = mount(PageHeader, {
      props: { area: 'members', title: 'iscritti' },
      slots: { default: () => h('button', 'new') },
    })
    const badge = w.get('header > div[aria-hidden="true"]')
    expect(badge.classes()).toEqual(expect.arrayContaining(['w-11', 'h-11', 'rounded-xl', 'border']))
    expect(badge.attributes('style')).toContain('border-color')
    expect(badge.find('svg path').exists()).toBe(true)
    expect(w.get('h1').text()).toBe('iscritti')
    expect(w.find('p').exists()).toBe(false)
    expect(w.get('header').element.lastElementChild?.tagName).toBe('BUTTON')
    expect(AREA_STYLES.members.icon).toBe('people')

    const withSub = mount(PageHeader, {
      props: { area: 'report' },
      slots: { title: () => h('span', 'Report'), sub: () => 'marzo' },
    })
    expect(withSub.get('h1').text()).toBe('Report')
    expect(withSub.get('p').text()).toBe('marzo')
  })
})

describe('MemberAvatar', () => {
  it('initials in a small circle, or a large one', () => {
    const small = mount(MemberAvatar, { props: { id: 3, first: 'anna', last: 'rossi' } })
    expect(small.text()).toBe('AR')
    expect(small.classes()).toEqual(expect.arrayContaining(['w-8', 'h-8', 'text-xs', 'rounded-full']))
    expect(small.attributes('aria-hidden')).toBe('true')
    const large = mount(MemberAvatar, { props: { id: '3', size: 'lg' } })
    expect(large.text()).toBe('?')
    expect(large.classes()).toEqual(expect.arrayContaining(['w-16', 'h-16', 'text-xl']))
    // Same colour for the same member whatever the id's type.
    expect(large.attributes('style')).toBe(small.attributes('style'))
  })
})

describe('useConfirmRemove', () => {
  async function ask(kind: RemoveKind, name?: string) {
    let remove!: ReturnType<typeof useConfirmRemove>
    mount(defineComponent({ setup: () => ((remove = useConfirmRemove()), () => null) }), {
      global: { plugins: [i18n] },
    })
    const answer = remove(kind, name)
    await nextTick()
    return { answer, state: useConfirm().state.value }
  }

  it('asks a danger question built from the kind, the name and the irreversible note', async () => {
    i18n.global.locale.value = 'it'
    const host = mount(ConfirmHost, { global: { plugins: [i18n] }, attachTo: document.body })
    const { answer, state } = await ask('plan', 'Mensile')
    expect(state).toMatchObject({
      title: 'Eliminare definitivamente?',
      message:
        'Il piano Mensile sparisce. Gli abbonamenti già venduti restano, con nome, prezzo e durata. Non si può annullare.',
      confirmLabel: 'Elimina',
      danger: true,
    })
    await host.get('[data-testid="confirm-accept"]').trigger('click')
    await expect(answer).resolves.toBe(true)
    host.unmount()
  })

  it('resolves false when cancelled; every kind has its text in Italian and English', async () => {
    const kinds: RemoveKind[] = ['member', 'certificate', 'subscription', 'plan', 'room', 'instructor', 'course', 'booking']
    for (const locale of ['it', 'en', 'ja']) {
      i18n.global.locale.value = locale
      for (const kind of kinds) {
        const { answer, state } = await ask(kind, 'X')
        expect(state?.message).not.toContain('crm.remove')
        useConfirm().cancel()
        await expect(answer).resolves.toBe(false)
      }
    }
    i18n.global.locale.value = 'en'
    const { answer, state } = await ask('certificate')
    expect(state?.message).toBe('The certificate is removed; the previous one, if any, remains. This cannot be undone.')
    useConfirm().cancel()
    await answer
  })
})
