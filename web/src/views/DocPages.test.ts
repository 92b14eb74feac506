// The document layout and the disclaimer and privacy pages, read from the catalogues.
import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import DocPage from '@/components/DocPage.vue'
import { LOCALES, i18n, setLocale } from '@/i18n'
import DisclaimerView from './DisclaimerView.vue'
import PrivacyView from './PrivacyView.vue'

const global = { plugins: [i18n] }


afterEach(() => {
  setLocale('en')
  localStorage.clear()
  vi.restoreAllMocks()
})

describe('DocPage', () => {
  it('leaves out the contents box without sections and the date line with an empty date', () => {
    const w = mount(DocPage, { props: { title: 'T' }, slots: { default: '<p>body</p>' }, global })
    expect(w.find('h1').text()).toBe('T')
    expect(w.find('[data-testid="doc-contents"]').exists()).toBe(false)
    expect(w.find('[data-testid="doc-updated"]').exists()).toBe(false)
    expect(w.find('.doc-body').html()).toContain('<p>body</p>')
  })

  it('shows the date as written in every language and lists the sections in order', () => {
    for (const { code } of LOCALES) {
      setLocale(code)
      const w = mount(DocPage, {
        props: { title: 'T', updated: '2026-06-23', sections: [{ id: 'a', heading: 'A' }, { id: 'b', heading: 'B' }] },
        global,
      })
      const line = w.find('[data-testid="doc-updated"]').text()
      expect(line, code).toContain('2026-06-23')
      if (code === 'en') expect(line).toBe('Last updated: 2026-06-23')
      if (code === 'it') expect(line).toBe('Ultimo aggiornamento: 2026-06-23')
      expect(w.find('[data-testid="doc-contents"] .eyebrow').text()).toBe(i18n.global.t('common.contents'))
      expect(w.findAll('[data-section]').map((a) => [a.attributes('data-section'), a.text()])).toEqual([
        ['a', 'A'],
        ['b', 'B'],
      ])
      w.unmount()
    }
  })

  it('brings a section into view when its entry is chosen, without following a link', async () => {
    const w = mount(DocPage, {
      props: { title: 'T', sections: [{ id: 'doc-x', heading: 'X' }] },
      slots: { default: '<section id="doc-x"><h2>X</h2></section>' },
      global,
      attachTo: document.body,
    })
    const scroll = vi.fn()
    ;(document.getElementById('doc-x') as HTMLElement).scrollIntoView = scroll
    const before = location.href
    const ev = new MouseEvent('click', { bubbles: true, cancelable: true })
    w.find('[data-section="doc-x"]').element.dispatchEvent(ev)
    expect(ev.defaultPrevented).toBe(true)
    expect(scroll).toHaveBeenCalledWith({ behavior: 'smooth', block: 'start' })
    expect(location.href).toBe(before)
    w.unmount()
  })
})

const loadLanguage = (code: string) => i18n.global.getLocaleMessage(code) as unknown as Record<string, unknown>

type Doc = { title: string; updated: string; intro: string; sections: { id: string; heading: string; body: string[] }[] }
const shape = (d: Doc) => d.sections.map((s) => [s.id, s.body.length])

describe('disclaimer and privacy catalogues', () => {
  const en = loadLanguage('en') as Record<string, Doc>
  it.each(['disclaimer', 'privacy'])('%s has the same ids and paragraph counts in all 14 languages', (ns) => {
    const want = ns === 'privacy'
      ? [['local-first', 2], ['encryption', 2], ['no-tracking', 1], ['llm', 3], ['imported-data', 2], ['your-control', 2], ['contact', 1]]
      : [['nature', 2], ['not-medical-advice', 1], ['estimates', 2], ['responsibility', 1], ['third-party', 1]]
    expect(shape(en[ns])).toEqual(want)
    for (const { code } of LOCALES) {
      const doc = (loadLanguage(code) as Record<string, Doc>)[ns]
      expect(shape(doc), code).toEqual(want)
      expect(doc.updated, code).toBe('2026-06-23')
      for (const s of doc.sections) {
        for (const text of [s.heading, ...s.body]) {
          expect(text.trim().length, `${code} ${s.id}`).toBeGreaterThan(0)
          // Message syntax characters would be read as placeholders, linked keys or plural bars.
          expect(text, `${code} ${s.id}`).not.toMatch(/[{}@|$]/)
        }
      }
    }
  })
})

describe.each([
  { view: DisclaimerView, ns: 'disclaimer', first: 'nature', it: 'Avvertenze' },
  { view: PrivacyView, ns: 'privacy', first: 'local-first', it: 'Privacy' },
])('$ns page', ({ view, ns, first, it: itTitle }) => {
  it('shows intro, contents and every section from the catalogue, and follows a language switch', async () => {
    setLocale('en')
    const w = mount(view, { global })
    const en = (loadLanguage('en') as Record<string, Doc>)[ns]
    expect(w.attributes('data-page')).toBe(view.name)
    expect(w.find('h1').text()).toBe(en.title)
    expect(w.find('[data-testid="doc-updated"]').text()).toBe('Last updated: 2026-06-23')
    expect(w.find('.doc-body > p').text()).toBe(en.intro)
    expect(w.findAll('[data-section]').map((a) => a.text())).toEqual(en.sections.map((s) => s.heading))
    const sections = w.findAll('.doc-body > section')
    expect(sections.map((s) => s.attributes('id'))).toEqual(en.sections.map((s) => s.id))
    expect(sections[0].attributes('id')).toBe(first)
    expect(sections.map((s) => [s.find('h2').text(), s.findAll('p').map((p) => p.text())])).toEqual(
      en.sections.map((s) => [s.heading, s.body]),
    )

    setLocale('it')
    await nextTick()
    const itDoc = (loadLanguage('it') as Record<string, Doc>)[ns]
    expect(w.find('h1').text()).toBe(itTitle)
    expect(w.find('[data-testid="doc-updated"]').text()).toBe('Ultimo aggiornamento: 2026-06-23')
    expect(w.find('.doc-body > p').text()).toBe(itDoc.intro)
    expect(w.findAll('.doc-body > section').map((s) => s.attributes('id'))).toEqual(en.sections.map((s) => s.id))
    expect(w.findAll('.doc-body > section p').map((p) => p.text())).toEqual(itDoc.sections.flatMap((s) => s.body))
    w.unmount()
  })
})
