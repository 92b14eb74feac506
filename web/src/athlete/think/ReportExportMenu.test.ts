// The export menu of a report: a choice is emitted and closes it; Escape or a click outside closes it.
import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, it } from 'vitest'
import { i18n, setLocale } from '@/i18n'
import ReportExportMenu from './ReportExportMenu.vue'

afterEach(() => {
  document.body.innerHTML = ''
  setLocale('en')
})

describe('ReportExportMenu', () => {
  it('emits the chosen format and closes; Escape and an outside click close it', async () => {
    const w = mount(ReportExportMenu, { global: { plugins: [i18n] }, attachTo: document.body })
    expect(w.find('[data-testid="export-trigger"]').classes()).toEqual(['btn-subtle', 'py-1', 'px-2', 'text-xs'])
    await w.find('[data-testid="export-trigger"]').trigger('click')
    expect(w.findAll('[role="menuitem"]').map((b) => b.text())).toEqual(['Markdown (.md)', 'PDF'])
    await w.find('[data-format="pdf"]').trigger('click')
    expect(w.emitted('select')).toEqual([['pdf']])
    expect(w.find('[role="menu"]').exists()).toBe(false)

    await w.find('[data-testid="export-trigger"]').trigger('click')
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await w.vm.$nextTick()
    expect(w.find('[role="menu"]').exists()).toBe(false)

    await w.find('[data-testid="export-trigger"]').trigger('click')
    document.body.dispatchEvent(new MouseEvent('click', { bubbles: true }))
    await w.vm.$nextTick()
    expect(w.find('[role="menu"]').exists()).toBe(false)
    w.unmount()
  })
})
