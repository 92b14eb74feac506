import { mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick, ref } from 'vue'
import { i18n } from '@/i18n'
import { applyRegional, regionalDefaults } from '@/regional'
import { useConfirm } from '@/services/confirm'
import { useToast } from '@/services/toast'
import ConfirmHost from './ConfirmHost.vue'
import DateInput from './DateInput.vue'
import FileDropZone from './FileDropZone.vue'
import Icon from './Icon.vue'
import LoadingPlaceholder from './LoadingPlaceholder.vue'
import Switch from './Switch.vue'
import ToastHost from './ToastHost.vue'
import { ICONS } from './icons'
import { dateProblem, displayDate, maskDate, readDate } from './dateText'

const global = { plugins: [i18n] }

beforeEach(() => {
  i18n.global.locale.value = 'it'
  applyRegional(regionalDefaults('it'))
})

afterEach(() => {
  document.body.innerHTML = ''
})

describe('Icon', () => {
  it('has the 49 glyphs, each one stroke path in a 24-unit box', () => {
    expect(Object.keys(ICONS)).toHaveLength(49)
    for (const [name, d] of Object.entries(ICONS)) {
      expect(d, name).toMatch(/^M[\d.\s,a-zA-Z-]+$/)
    }
    const svg = mount(Icon, { props: { name: 'shield-check' }, attrs: { class: 'h-4 w-4' } })
    expect(svg.attributes()).toMatchObject({
      viewBox: '0 0 24 24',
      fill: 'none',
      stroke: 'currentColor',
      'stroke-width': '1.7',
      'stroke-linecap': 'round',
      'stroke-linejoin': 'round',
      'aria-hidden': 'true',
      class: 'glyph h-4 w-4',
    })
    expect(svg.findAll('path')).toHaveLength(1)
  })

  it('renders an empty glyph for an unknown name', () => {
    const svg = mount(Icon, { props: { name: 'nope' } })
    expect(svg.element.tagName.toLowerCase()).toBe('svg')
    expect(svg.findAll('path')).toHaveLength(0)
  })
})

describe('Switch', () => {
  it('a click on the switch or its row asks for the other state; disabled it asks nothing', async () => {
    const on = ref(false)
    const disabled = ref(false)
    const Row = defineComponent(() => () =>
      h('label', { 'data-test': 'row' }, [
        h('span', 'Ingresso con PIN'),
        h(Switch, { modelValue: on.value, label: 'PIN', disabled: disabled.value, 'onUpdate:modelValue': (v: boolean) => (on.value = v) }),
      ]),
    )
    const w = mount(Row, { attachTo: document.body })
    const button = w.get('[role="switch"]')
    expect(button.attributes()).toMatchObject({ 'aria-checked': 'false', 'aria-label': 'PIN', type: 'button' })
    await button.trigger('click')
    expect(button.attributes('aria-checked')).toBe('true')
    await w.get('span').trigger('click')
    expect(on.value).toBe(false)
    disabled.value = true
    await nextTick()
    await w.get('span').trigger('click')
    await button.trigger('click')
    expect(on.value).toBe(false)
  })
})

describe('LoadingPlaceholder', () => {
  it('says what it stands for to screen readers in every kind, and shows its text only as a notice', () => {
    const cases = [
      { props: {}, tag: 'div', shown: 'Caricamento…', bars: 1, status: true },
      { props: { kind: 'value' }, tag: 'span', shown: '', bars: 1, status: false },
      { props: { kind: 'lines', lines: 4 }, tag: 'div', shown: '', bars: 4, status: true },
      { props: { kind: 'text', label: 'Ripristino in corso…' }, tag: 'div', shown: 'Ripristino in corso…', bars: 1, status: true },
    ] as const
    for (const c of cases) {
      const w = mount(LoadingPlaceholder, { props: c.props, global })
      const label = 'label' in c.props ? c.props.label : 'Caricamento…'
      expect(w.element.tagName.toLowerCase(), JSON.stringify(c.props)).toBe(c.tag)
      expect(w.attributes('data-testid')).toBe('loading')
      expect(w.text()).toBe(label)
      expect(w.find('.sr-only').exists()).toBe(c.shown === '')
      expect(w.findAll('.loading-bar')).toHaveLength(c.bars)
      expect(w.attributes('role')).toBe(c.status ? 'status' : undefined)
      // No digit and no "empty" text while the value is unknown.
      expect(w.text()).not.toMatch(/\d/)
    }
  })
})

describe('ConfirmHost', () => {
  it('Enter confirms a danger request, Escape and a click beside the dialog cancel', async () => {
    const wrapper = mount(ConfirmHost, { global, attachTo: document.body })
    const { confirm } = useConfirm()

    const first = confirm({ title: 'Eliminare?', message: 'Non si torna indietro', danger: true })
    await nextTick()
    expect(wrapper.find('[role="alertdialog"] h2').text()).toBe('Eliminare?')
    expect(wrapper.find('[data-testid="confirm-cancel"]').text()).toBe('Annulla')
    const ok = wrapper.find('[data-testid="confirm-accept"]')
    expect(ok.text()).toBe('Conferma')
    expect(ok.classes()).toContain('bg-bad')
    // Focus starts on the accept button, so Enter on the focused control accepts too.
    await nextTick()
    await nextTick()
    expect(document.activeElement).toBe(ok.element)
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }))
    await expect(first).resolves.toBe(true)

    const second = confirm({ message: 'Sicuro?', confirmLabel: 'Sì', cancelLabel: 'No' })
    await nextTick()
    expect(wrapper.find('[role="alertdialog"] h2').exists()).toBe(false)
    expect(wrapper.find('[data-testid="confirm-accept"]').classes()).toContain('btn-primary')
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await expect(second).resolves.toBe(false)

    const third = confirm({ message: 'Click' })
    await nextTick()
    await wrapper.find('[role="alertdialog"]').trigger('click')
    await wrapper.find('[data-testid="confirm-layer"]').trigger('click')
    await expect(third).resolves.toBe(false)
    wrapper.unmount()
  })

  it('stops listening to keys when unmounted', async () => {
    const wrapper = mount(ConfirmHost, { global })
    const { confirm, cancel } = useConfirm()
    const pending = confirm({ message: 'x' })
    wrapper.unmount()
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }))
    cancel()
    await expect(pending).resolves.toBe(false)
  })
})

describe('ToastHost', () => {
  it('shows toasts as status cards and closes one on ×', async () => {
    const wrapper = mount(ToastHost, { global })
    const { toast, toasts } = useToast()
    toast.error('Errore di rete', { timeout: 0 })
    toast.success('Salvato', { timeout: 0 })
    await nextTick()
    const items = wrapper.findAll('[role="status"]')
    expect(items.map((i) => i.text().replace('×', '').trim())).toEqual(['Errore di rete', 'Salvato'])
    expect(items[0].classes()).toEqual(expect.arrayContaining(['text-bad', 'border-bad/30']))
    await items[0].find('button[aria-label="×"]').trigger('click')
    expect(toasts.value.map((t) => t.message)).toEqual(['Salvato'])
    toasts.value.splice(0)
  })
})

describe('date text', () => {
  it.each([
    ['0102', 'dd/mm/yyyy', '01/02'],
    ['01022025', 'dd/mm/yyyy', '01/02/2025'],
    ['01/02/2025999', 'dd/mm/yyyy', '01/02/2025'],
    ['20250229', 'yyyy-mm-dd', '2025-02-29'],
    ['2025', 'yyyy-mm-dd', '2025'],
    ['20251', 'yyyy-mm-dd', '2025-1'],
    // A separator typed after a one-digit day or month: a 0 before it; after a whole part it stays.
    ['2/5/1980', 'dd/mm/yyyy', '02/05/1980'],
    ['02/', 'dd/mm/yyyy', '02/'],
    ['02-05-1980', 'dd/mm/yyyy', '02/05/1980'],
    ['2/5/80', 'dd/mm/yyyy', '02/05/80'],
    // The ISO form, pasted or typed over the mask's day and month.
    ['1980-05-02', 'dd/mm/yyyy', '1980-05-02'],
    ['19/80-', 'dd/mm/yyyy', '1980-'],
    ['19-80-', 'dd-mm-yyyy', '1980-'],
    ['10-11-', 'dd-mm-yyyy', '10-11-'],
    ['02/05-', 'dd/mm/yyyy', '02/05/'],
    // Anything but digits and separators is left as typed.
    ['ieri', 'dd/mm/yyyy', 'ieri'],
    ['1980-05-02T00:00', 'dd/mm/yyyy', '1980-05-02T00:00'],
  ])('mask %s in %s -> %s', (typed, format, want) => {
    expect(maskDate(typed, format)).toBe(want)
  })

  it('masks key by key as a person types', () => {
    const type = (keys: string, format: string) => [...keys].reduce((t, k) => maskDate(t + k, format), '')
    expect(type('02051980', 'dd/mm/yyyy')).toBe('02/05/1980')
    expect(type('1980-05-02', 'dd/mm/yyyy')).toBe('1980-05-02')
    expect(type('1980-05-02', 'dd-mm-yyyy')).toBe('1980-05-02')
    expect(type('1980-05-02', 'mm/dd/yyyy')).toBe('1980-05-02')
    expect(type('2/5/1980', 'mm/dd/yyyy')).toBe('02/05/1980')
    expect(type('10-11-2020', 'dd-mm-yyyy')).toBe('10-11-2020')
  })

  it.each([
    ['2025-02-29', 'yyyy-mm-dd', ''],
    ['2024-02-29', 'yyyy-mm-dd', '2024-02-29'],
    ['31/04/2025', 'dd/mm/yyyy', ''],
    ['12/31/2025', 'mm/dd/yyyy', '2025-12-31'],
    ['31.12.2025', 'dd.mm.yyyy', '2025-12-31'],
    ['00/01/2025', 'dd/mm/yyyy', ''],
    ['01/01/0000', 'dd/mm/yyyy', ''],
    ['1/01/2025', 'dd/mm/yyyy', ''],
    ['29/02/1900', 'dd/mm/yyyy', ''],
    ['29/02/2000', 'dd/mm/yyyy', '2000-02-29'],
    ['1980-05-02', 'dd/mm/yyyy', '1980-05-02'],
    ['1980-05-02', 'mm/dd/yyyy', '1980-05-02'],
    ['2026-1-1', 'dd/mm/yyyy', ''],
  ])('read %s in %s -> %j', (text, format, want) => {
    expect(readDate(text, format)).toBe(want)
  })

  it.each([
    ['', null],
    ['  ', null],
    ['02/05/1980', null],
    ['1980-05-02', null],
    ['31/02/1990', 'noSuchDay'],
    ['02/13/1980', 'noSuchDay'],
    ['1980-02-30', 'noSuchDay'],
    ['02/05/198', 'incomplete'],
    ['02/05/80', 'incomplete'],
    ['1980-05', 'incomplete'],
    ['ieri', 'notADate'],
    ['2026-1-1x', 'notADate'],
  ])('what is wrong with %j: %j', (text, want) => {
    expect(dateProblem(text, 'dd/mm/yyyy')).toBe(want)
  })

  it('displays only ISO dates', () => {
    expect(displayDate('2025-10-06', 'dd-mm-yyyy')).toBe('06-10-2025')
    expect(displayDate('6/10/2025', 'dd-mm-yyyy')).toBe('')
  })
})

describe('DateInput', () => {
  function host(initial = '', attrs: Record<string, unknown> = {}) {
    const value = ref(initial)
    const problem = ref<string | null>('unset')
    const emitted: string[] = []
    const Host = defineComponent(() => () =>
      h(DateInput, {
        modelValue: value.value,
        'onUpdate:modelValue': (v: string) => {
          emitted.push(v)
          value.value = v
        },
        'onUpdate:problem': (p: string | null) => {
          problem.value = p
        },
        ...attrs,
      }),
    )
    const wrapper = mount(Host, { global, attachTo: document.body })
    return { wrapper, value, problem, emitted, input: () => wrapper.find('input[type="text"]') }
  }
  const text = (w: { element: Element }) => (w.element as HTMLInputElement).value

  it('holds a text that is no date, says why under it, and never turns it into no date', async () => {
    applyRegional({ dateFormat: 'yyyy-mm-dd' })
    const { wrapper, input, emitted, problem } = host('2024-01-10')
    expect(problem.value).toBeNull()
    await input().setValue('20250229')
    expect(text(input())).toBe('2025-02-29')
    expect(input().attributes('aria-invalid')).toBe('true')
    expect(emitted.at(-1)).toBe('2025-02-29')
    expect(problem.value).toBe('noSuchDay')
    expect(wrapper.get('[data-testid="date-problem"]').text()).toBe('Questa data non esiste nel calendario.')
    expect(input().attributes('aria-describedby')).toBe(wrapper.get('[data-testid="date-problem"]').attributes('id'))
    expect((input().element as HTMLInputElement).validity.customError).toBe(true)
    await input().setValue('20240229')
    expect(input().attributes('aria-invalid')).toBeUndefined()
    expect(emitted.at(-1)).toBe('2024-02-29')
    expect(problem.value).toBeNull()
    expect((input().element as HTMLInputElement).validity.valid).toBe(true)
    await input().setValue('ieri')
    expect(emitted.at(-1)).toBe('ieri')
    expect(problem.value).toBe('notADate')
    // Emptied on purpose: no date.
    await input().setValue('')
    expect(emitted.at(-1)).toBe('')
    expect(problem.value).toBeNull()
    wrapper.unmount()
  })

  it('required: an empty field says the date is missing, a stored value it cannot write does not', async () => {
    const { wrapper, input, problem } = host('2025-03-12', { required: true })
    expect(problem.value).toBeNull()
    await input().setValue('')
    expect(problem.value).toBe('missing')
    expect(wrapper.get('[data-testid="date-problem"]').text()).toBe('Manca la data: scrivila come gg/mm/aaaa.')
    expect(input().attributes('aria-invalid')).toBe('true')
    expect((input().element as HTMLInputElement).validity.customError).toBe(true)
    await input().setValue('12/03/2025')
    expect(problem.value).toBeNull()
    wrapper.unmount()
    const kept = host('2026-1-1', { required: true })
    expect(kept.problem.value).toBeNull()
    kept.wrapper.unmount()
  })

  it('shows a stored value it cannot write as it is and keeps it until the field is typed into', async () => {
    const { wrapper, input, emitted, problem } = host('2026-1-1')
    expect(text(input())).toBe('2026-1-1')
    expect(problem.value).toBeNull()
    expect(wrapper.find('[data-testid="date-problem"]').exists()).toBe(false)
    expect(emitted).toEqual([])
    await input().setValue('2026-1')
    expect(problem.value).toBe('incomplete')
    expect(emitted.at(-1)).toBe('2026-1')
    await input().setValue('2026-1-12')
    expect(text(input())).toBe('2026-01-12')
    expect(problem.value).toBeNull()
    expect(emitted.at(-1)).toBe('2026-01-12')
    wrapper.unmount()
  })

  it('a stored value no calendar has, or no date at all, is shown as stored: no reason under it, a quiet line, until typed into', async () => {
    for (const stored of ['1980-02-30', 'ieri', "X'3230'"]) {
      const { wrapper, input, emitted, problem } = host(stored)
      expect(text(input()), stored).toBe(stored)
      expect(problem.value, stored).toBeNull()
      expect(wrapper.find('[data-testid="date-problem"]').exists(), stored).toBe(false)
      expect(wrapper.get('[data-testid="date-kept"]').text()).toBe("Valore salvato da una versione precedente, non leggibile: resta com'è finché non lo cambi.")
      expect((input().element as HTMLInputElement).validity.valid, stored).toBe(true)
      expect(emitted, stored).toEqual([])
      await input().setValue('31/02/1980')
      expect(problem.value, stored).toBe('noSuchDay')
      expect(wrapper.find('[data-testid="date-kept"]').exists(), stored).toBe(false)
      wrapper.unmount()
    }
  })

  it('re-renders the bound date when the regional format changes', async () => {
    const { wrapper, input } = host('2025-10-06')
    expect(text(input())).toBe('06/10/2025')
    expect(input().attributes('placeholder')).toBe('gg/mm/aaaa')
    applyRegional({ dateFormat: 'mm/dd/yyyy' })
    await nextTick()
    expect(text(input())).toBe('10/06/2025')
    wrapper.unmount()
  })

  it('a date from the native picker wins over a partial typed date', async () => {
    const { wrapper, input, emitted, problem } = host()
    await input().setValue('1203')
    expect(emitted.at(-1)).toBe('12/03')
    expect(problem.value).toBe('incomplete')
    await wrapper.find('input[type="date"]').setValue('2025-03-12')
    expect(emitted.at(-1)).toBe('2025-03-12')
    expect(problem.value).toBeNull()
    expect(text(input())).toBe('12/03/2025')
    wrapper.unmount()
  })

  it('passes attributes to the field and class to the box; the picker follows disabled', () => {
    const { wrapper, input } = host('', { class: 'w-40', id: 'start', disabled: true })
    expect(wrapper.classes()).toContain('w-40')
    expect(input().attributes('id')).toBe('start')
    expect(input().classes()).not.toContain('w-40')
    const button = wrapper.find('[data-testid="date-picker"]')
    expect(button.attributes('disabled')).toBeDefined()
    expect(button.attributes('aria-label')).toBe('Scegli dal calendario')
    wrapper.unmount()
  })

  it('opens the native picker, or clicks the hidden field when it cannot', async () => {
    const { wrapper } = host()
    const hidden = wrapper.find('input[type="date"]').element as HTMLInputElement
    const click = vi.spyOn(hidden, 'click')
    hidden.showPicker = () => {
      throw new DOMException('not allowed', 'NotAllowedError')
    }
    await wrapper.find('[data-testid="date-picker"]').trigger('click')
    expect(click).toHaveBeenCalledTimes(1)
    const show = vi.fn()
    hidden.showPicker = show
    await wrapper.find('[data-testid="date-picker"]').trigger('click')
    expect(show).toHaveBeenCalledTimes(1)
    expect(click).toHaveBeenCalledTimes(1)
    wrapper.unmount()
  })
})

describe('FileDropZone', () => {
  it('shows its texts with the extension and emits only the first dropped file', async () => {
    const wrapper = mount(FileDropZone, { props: { ext: '.xlsx', accept: '.xlsx,.csv' }, global })
    expect(wrapper.find('code').text()).toBe('.xlsx')
    expect(wrapper.text()).toContain('Trascina qui un file .xlsx')
    expect(wrapper.text()).toContain('oppure clicca per selezionarlo')
    expect(wrapper.text()).toContain('Nessun upload a servizi esterni')
    expect(wrapper.find('input[type="file"]').attributes('accept')).toBe('.xlsx,.csv')

    const zone = wrapper.find('[data-testid="file-drop-zone"]')
    await zone.trigger('dragover')
    expect(zone.classes()).toContain('border-accent')
    await zone.trigger('dragleave')
    expect(zone.classes()).not.toContain('border-accent')

    const a = new File(['a'], 'a.txt')
    const b = new File(['b'], 'b.qvbackup')
    await zone.trigger('dragover')
    await zone.trigger('drop', { dataTransfer: { files: [a, b] } })
    expect(zone.classes()).not.toContain('border-accent')
    expect(wrapper.emitted('file')).toEqual([[a]])
    await zone.trigger('drop', { dataTransfer: { files: [] } })
    expect(wrapper.emitted('file')).toHaveLength(1)
  })

  it('emits the file chosen in the file chooser', async () => {
    const wrapper = mount(FileDropZone, { global })
    const input = wrapper.find('input[type="file"]')
    const chosen = new File(['x'], 'x.qvbackup')
    Object.defineProperty(input.element, 'files', { value: [chosen], configurable: true })
    await input.trigger('change')
    expect(wrapper.emitted('file')).toEqual([[chosen]])
  })
})
