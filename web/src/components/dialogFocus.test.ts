import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, it } from 'vitest'
import { defineComponent, h, nextTick, ref } from 'vue'
import { useDialogFocus } from './dialogFocus'

const mounted: Array<{ unmount(): void }> = []

/** A page with an opener button and a dialog made of `inner` (HTML) that uses the composable. */
function page(inner: string, options: { busy?: () => boolean } = {}) {
  const open = ref(false)
  const closed: string[] = []
  const Dialog = defineComponent({
    props: { name: { type: String, required: true }, html: { type: String, required: true } },
    setup(props) {
      const panel = ref<HTMLElement | null>(null)
      useDialogFocus(panel, { open: () => true, close: () => closed.push(props.name), busy: options.busy })
      return () => h('div', { ref: panel, role: 'dialog', 'data-name': props.name, innerHTML: props.html })
    },
  })
  const stacked = ref(false)
  const Page = defineComponent({
    setup: () => () =>
      h('main', [
        h('button', { id: 'opener', onClick: () => (open.value = true) }, 'open'),
        open.value ? h(Dialog, { name: 'form', html: inner }) : null,
        stacked.value ? h(Dialog, { name: 'confirm', html: '<button id="no">No</button><button id="yes">Yes</button>' }) : null,
      ]),
  })
  const wrapper = mount(Page, { attachTo: document.body })
  mounted.push(wrapper)
  return { wrapper, open, stacked, closed }
}

const key = (k: string, shiftKey = false) => {
  const e = new KeyboardEvent('keydown', { key: k, shiftKey, bubbles: true, cancelable: true })
  ;(document.activeElement ?? document.body).dispatchEvent(e)
  return e.defaultPrevented
}
const focused = () => (document.activeElement as HTMLElement | null)?.id || document.activeElement?.getAttribute('role')

afterEach(() => {
  for (const w of mounted.splice(0)) w.unmount()
  document.body.innerHTML = ''
})

describe('dialog focus', () => {
  it.each([
    ['an [autofocus] element first', '<button id="b1">x</button><input id="i1"><input id="i2" autofocus>', 'i2'],
    ['else the first field', '<button id="b1">x</button><input id="i1" disabled><select id="s1"></select>', 's1'],
    ['else the first control', '<p>Sure?</p><button id="b1" disabled>x</button><button id="b2">ok</button>', 'b2'],
    ['else the panel itself', '<p>Nothing to press</p>', 'dialog'],
  ])('takes focus on opening: %s', async (_name, html, expected) => {
    const { wrapper, open } = page(html)
    ;(wrapper.get('#opener').element as HTMLElement).focus()
    open.value = true
    await nextTick()
    await nextTick()
    expect(focused()).toBe(expected)
  })

  it('keeps Tab inside, closes on Escape and gives focus back to the opener', async () => {
    const { wrapper, open, closed } = page('<input id="first"><a id="skip" href="#" hidden>x</a><button id="last">ok</button>')
    ;(wrapper.get('#opener').element as HTMLElement).focus()
    open.value = true
    await nextTick()
    await nextTick()
    expect(focused()).toBe('first')
    expect([key('Tab', true), focused()]).toEqual([true, 'last'])
    expect([key('Tab'), focused()]).toEqual([true, 'first'])
    // Between the first and the last control the browser moves focus by itself.
    expect(key('Tab')).toBe(false)
    ;(wrapper.get('#opener').element as HTMLElement).focus()
    expect([key('Tab'), focused()]).toEqual([true, 'first'])
    expect(key('Escape')).toBe(true)
    expect(closed).toEqual(['form'])
    open.value = false
    await nextTick()
    expect(focused()).toBe('opener')
    expect(key('Escape')).toBe(false)
  })

  it('Escape leaves the dialog open while an operation runs', async () => {
    const running = ref(true)
    const { open, closed } = page('<input id="a">', { busy: () => running.value })
    open.value = true
    await nextTick()
    expect(key('Escape')).toBe(false)
    running.value = false
    expect(key('Escape')).toBe(true)
    expect(closed).toEqual(['form'])
  })

  it('a dialog over another answers the keys alone, and focus goes back into the one below', async () => {
    const { open, stacked, closed } = page('<input id="a"><button id="b">ok</button>')
    open.value = true
    await nextTick()
    await nextTick()
    ;(document.getElementById('b') as HTMLElement).focus()
    stacked.value = true
    await nextTick()
    await nextTick()
    expect(focused()).toBe('no')
    expect([key('Tab', true), focused()]).toEqual([true, 'yes'])
    key('Escape')
    expect(closed).toEqual(['confirm'])
    stacked.value = false
    await nextTick()
    expect(focused()).toBe('b')
    key('Escape')
    expect(closed).toEqual(['confirm', 'form'])
  })
})
