import { mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick, ref, withDirectives } from 'vue'
import { TIP_DELAY_MS, hideTip, vTip } from './tip'

const text = ref<string | null>('Rossi Mario')
const shown = ref(true)
const Row = defineComponent({
  setup: () => () => (shown.value ? withDirectives(h('span', { 'data-testid': 'row' }, 'Rossi Mario'), [[vTip, text.value]]) : h('p', 'next page')),
})

const tip = () => document.querySelector<HTMLElement>('[role="tooltip"]')
const visible = () => !!tip() && !tip()!.hidden

function hover() {
  const w = mount(Row, { attachTo: document.body })
  w.get('[data-testid="row"]').element.dispatchEvent(new Event('pointerenter'))
  vi.advanceTimersByTime(TIP_DELAY_MS)
  return w
}

beforeEach(() => {
  vi.useFakeTimers()
  text.value = 'Rossi Mario'
  shown.value = true
})

afterEach(() => {
  hideTip()
  vi.useRealTimers()
  document.body.innerHTML = ''
})

describe('v-tip', () => {
  it('shows its text only once the pointer has rested on the element, and keeps it on the element', () => {
    const w = mount(Row, { attachTo: document.body })
    const row = w.get('[data-testid="row"]').element as HTMLElement
    expect(row.dataset.tip).toBe('Rossi Mario')
    expect(row.hasAttribute('title')).toBe(false)
    row.dispatchEvent(new Event('pointerenter'))
    vi.advanceTimersByTime(TIP_DELAY_MS - 1)
    expect(visible()).toBe(false)
    vi.advanceTimersByTime(1)
    expect(visible()).toBe(true)
    expect(tip()!.textContent).toBe('Rossi Mario')
  })

  it.each([
    ['a press', () => document.body.dispatchEvent(new Event('pointerdown', { bubbles: true }))],
    ['a key', () => document.body.dispatchEvent(new Event('keydown', { bubbles: true }))],
    ['a scroll of any box', () => document.body.dispatchEvent(new Event('scroll'))],
    ['a change of page', () => window.dispatchEvent(new Event('hashchange'))],
    ['the pointer leaving', () => document.querySelector('[data-testid="row"]')!.dispatchEvent(new Event('pointerleave'))],
  ])('goes on %s', (_, act) => {
    hover()
    expect(visible()).toBe(true)
    act()
    expect(visible()).toBe(false)
  })

  it('goes with its element, and never shows for an element gone before the delay', async () => {
    hover()
    shown.value = false
    await nextTick()
    expect(visible()).toBe(false)

    shown.value = true
    await nextTick()
    document.querySelector('[data-testid="row"]')!.dispatchEvent(new Event('pointerenter'))
    document.body.dispatchEvent(new Event('pointerdown', { bubbles: true }))
    shown.value = false
    await nextTick()
    vi.advanceTimersByTime(TIP_DELAY_MS)
    expect(visible()).toBe(false)
  })

  it('follows a new text while shown, and shows nothing for an empty one', async () => {
    hover()
    text.value = 'Rossi Maria'
    await nextTick()
    expect(tip()!.textContent).toBe('Rossi Maria')
    text.value = null
    await nextTick()
    expect(visible()).toBe(false)
    document.querySelector('[data-testid="row"]')!.dispatchEvent(new Event('pointerleave'))
    document.querySelector('[data-testid="row"]')!.dispatchEvent(new Event('pointerenter'))
    vi.advanceTimersByTime(TIP_DELAY_MS)
    expect(visible()).toBe(false)
  })
})
