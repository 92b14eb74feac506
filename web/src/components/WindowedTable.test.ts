import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, it } from 'vitest'
import { defineComponent, h, nextTick, ref } from 'vue'
import WindowedTable from './WindowedTable.vue'
import type { WindowedTableApi } from './windowed'

// No layout in jsdom: the table works with the row height as written, 3rem = 48 px.
const ROW = 48

interface Item {
  id: number
  name: string
}

const items = (n: number, from = 1): Item[] => Array.from({ length: n }, (_, i) => ({ id: from + i, name: `Row ${from + i}` }))

function mountTable(initial: Item[]) {
  const rows = ref(initial)
  const api = ref<WindowedTableApi | null>(null)
  const Host = defineComponent({
    setup: () => () =>
      h(
        WindowedTable<Item>,
        {
          ref: api,
          rows: rows.value,
          rowKey: (r: Item) => r.id,
          rowHeight: '3rem',
          rowAttrs: (r: Item) => ({ 'data-id': r.id }),
          class: 'crm-table',
          'data-testid': 'table',
        },
        {
          head: () => [h('th', 'Name'), h('th', 'Index')],
          row: ({ row, index }: { row: Item; index: number }) => [h('td', row.name), h('td', String(index))],
        },
      ),
  })
  const wrapper = mount(Host, { attachTo: document.body })
  const box = () => wrapper.get('table').element.parentElement as HTMLElement
  const drawn = () => wrapper.findAll('tr.vt-row').map((tr) => Number(tr.attributes('data-id')))
  const spacers = () => wrapper.findAll('tr.vt-spacer td').map((td) => (td.element as HTMLElement).style.height)
  async function scrollTo(y: number) {
    box().scrollTop = y
    box().dispatchEvent(new Event('scroll'))
    await nextTick()
  }
  return { wrapper, rows, api, box, drawn, spacers, scrollTo }
}

afterEach(() => {
  document.body.innerHTML = ''
})

describe('WindowedTable', () => {
  it('draws a short list whole, and of a long one a first window with a spacer for the rest', async () => {
    const short = mountTable(items(7))
    await nextTick()
    expect(short.drawn()).toEqual([1, 2, 3, 4, 5, 6, 7])
    expect(short.spacers()).toEqual([])
    const table = short.wrapper.get('table')
    expect(table.attributes()).toMatchObject({ 'data-testid': 'table', 'aria-rowcount': '8' })
    expect(table.classes()).toEqual(expect.arrayContaining(['crm-table', 'vt-table']))
    expect(short.wrapper.get('thead tr').attributes('aria-rowindex')).toBe('1')
    expect(short.wrapper.findAll('tr.vt-row').map((tr) => tr.attributes('aria-rowindex'))).toEqual(['2', '3', '4', '5', '6', '7', '8'])
    expect(short.wrapper.findAll('tr.vt-row')[2].findAll('td').map((td) => td.text())).toEqual(['Row 3', '2'])
    short.wrapper.unmount()

    const long = mountTable(items(10000))
    await nextTick()
    const first = long.drawn()
    expect(first[0]).toBe(1)
    expect(first.length).toBeGreaterThanOrEqual(30)
    expect(first.length).toBeLessThan(100)
    expect(first).toEqual(items(first.length).map((r) => r.id))
    expect(long.spacers()).toEqual([`${(10000 - first.length) * ROW}px`])
    expect(long.wrapper.get('table').attributes('aria-rowcount')).toBe('10001')
  })

  it('scrolled to the middle it draws the rows there, spacers above and below making up the whole list', async () => {
    const t = mountTable(items(10000))
    await nextTick()
    await t.scrollTo(5000 * ROW + 10)
    const drawn = t.drawn()
    expect(drawn).toContain(5001)
    expect(drawn.length).toBeLessThan(100)
    expect(drawn).toEqual(items(drawn.length, drawn[0]).map((r) => r.id))
    const rowIndex = t.wrapper.findAll('tr.vt-row').map((tr) => Number(tr.attributes('aria-rowindex')))
    expect(rowIndex).toEqual(drawn.map((id) => id + 1))
    const [above, below] = t.spacers().map((s) => Number.parseFloat(s))
    expect(above).toBe((drawn[0] - 1) * ROW)
    expect(above + drawn.length * ROW + below).toBe(10000 * ROW)

    // Back at the top nothing stands above the first row.
    await t.scrollTo(0)
    expect(t.drawn()[0]).toBe(1)
    expect(t.spacers()).toHaveLength(1)
  })

  it('keeps the rows of a keyboard walk drawn while no frame has shown its scroll, and only then', async () => {
    const t = mountTable(items(1000))
    await nextTick()
    // No scroll event reaches the table here: the rows in view stay those at the top, as when keys
    // come faster than frames on a busy machine.
    async function focusRow(id: number) {
      const cell = t.wrapper.find(`tr.vt-row[data-id="${id}"] td`)
      expect(cell.exists(), `row ${id} drawn`).toBe(true)
      cell.element.dispatchEvent(new FocusEvent('focusin', { bubbles: true }))
      await nextTick()
    }
    const last = t.drawn().at(-1)!
    for (let id = last - 1; id <= last + 40; id++) {
      await focusRow(id)
      expect(t.drawn()).toEqual(expect.arrayContaining([id - 2, id - 1, id, id + 1, id + 2]))
    }
    // Scrolled far from the focus, the list draws the rows in view only.
    await t.scrollTo(800 * ROW)
    expect(t.drawn()[0]).toBeGreaterThan(700)
    expect(t.drawn().length).toBeLessThan(100)
  })

  it('keeps the row under the header across a new list when the list still has it', async () => {
    const t = mountTable(items(1000))
    await nextTick()
    expect(t.api.value!.topRow()).toBeNull()
    await t.scrollTo(300 * ROW + 20)
    const top = t.api.value!.topRow()
    expect(top).toEqual({ key: 301, offset: 20 })

    // Every third row: row 301 is now the 101st.
    t.rows.value = items(1000).filter((r) => r.id % 3 === 1)
    await nextTick()
    expect(t.api.value!.keepTopRow(top!)).toBe(true)
    expect(t.box().scrollTop).toBe(100 * ROW + 20)

    t.rows.value = items(1000).filter((r) => r.id % 2 === 0)
    await nextTick()
    expect(t.api.value!.keepTopRow(top!)).toBe(false)
    t.api.value!.scrollToTop()
    expect(t.api.value!.scrollOffset()).toBe(0)
  })
})
