// The manual's pages: index, chapters, their foot, links and scrolling.
import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory, createRouter } from 'vue-router'
import { i18n, setLocale } from '@/i18n'
import { MANUALS, type Manual } from '@/manual'
import ManualView from './ManualView.vue'

function makeRouter() {
  return createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/manuale/:capitolo?', name: 'manual', component: ManualView },
      { path: '/', name: 'roster', component: { template: '<div />' } },
    ],
  })
}

async function open(path: string, locale = 'en') {
  setLocale(locale)
  const router = makeRouter()
  await router.push(path)
  await router.isReady()
  const w = mount({ template: '<RouterView />' }, { global: { plugins: [router, i18n] }, attachTo: document.body })
  await flushPromises()
  return { w, router }
}

const scrolled: string[] = []
Element.prototype.scrollIntoView = function (this: Element) {
  scrolled.push(this.id)
}
const original = MANUALS.en

afterEach(() => {
  document.body.innerHTML = ''
  scrolled.length = 0
  MANUALS.en = original
  setLocale('en')
  vi.restoreAllMocks()
})

describe('ManualView', () => {
  it.each(['/manuale', '/manuale/xyz'])('%s shows the index', async (path) => {
    const { w } = await open(path, 'de')
    expect(w.find('h1').text()).toBe('User manual')
    expect(w.find('[data-test="manual-pdf"]').attributes()).toMatchObject({
      href: '/manuale/quorvi-bravon-manual.pdf',
      download: 'quorvi-bravon-manual.pdf',
    })
    const cards = w.findAll('[data-test^="chapter-"]')
    expect(cards).toHaveLength(12)
    expect(cards[0]!.text()).toContain('01')
    expect(cards[11]!.text()).toContain('12')
    expect(w.find('[data-test="manual-help"]').text()).toContain("Didn't find the answer?")
  })

  it('opens a chapter from its card, with the eyebrow and the foot of the first chapter', async () => {
    const { w, router } = await open('/manuale', 'it')
    await w.find('[data-test="chapter-installazione"]').trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.params.capitolo).toBe('installazione')
    expect(w.find('[data-test="manual-eyebrow"]').text()).toBe('Manuale · 1/12')
    expect(w.find('[data-test="manual-prev"]').text()).toContain("Torna all'indice")
    expect(w.find('[data-test="manual-next"]').text()).toContain('Primi passi')
    expect(w.find('[data-test="manual-print"]').text()).toBe('Stampa questo capitolo')
    expect(w.findAll('[data-test="manual-on-page"] a')).toHaveLength(7)
    expect(w.find('#man-windows h2').exists()).toBe(true)
  })

  it('ends the last chapter without a next card and starts the first with the way back', async () => {
    let { w } = await open('/manuale/troubleshooting')
    expect(w.find('[data-test="manual-eyebrow"]').text()).toBe('User manual · 12/12')
    expect(w.find('[data-test="manual-next"]').exists()).toBe(false)
    expect(w.find('[data-test="manual-prev"]').text()).toContain('Network')
    w.unmount()
    ;({ w } = await open('/manuale/installation'))
    expect(w.find('[data-test="manual-prev"]').text()).toContain('Back to the contents')
  })

  it('leaves out the on-this-page box for a chapter of two sections', async () => {
    const fixture: Manual = {
      labels: original.labels,
      chapters: [
        {
          id: 'a',
          slug: 'a',
          title: 'A',
          description: 'd',
          intro: 'i',
          sections: [
            { id: 'x', title: 'X', blocks: [{ p: 'a < b & c' }] },
            { id: 'y', title: 'Y', blocks: [{ nope: 1 } as never] },
          ],
        },
      ],
    }
    MANUALS.en = fixture
    const { w } = await open('/manuale/a')
    expect(w.find('[data-test="manual-on-page"]').exists()).toBe(false)
    expect(w.find('#man-x p').text()).toBe('a < b & c')
    expect(w.find('#man-y').element.children).toHaveLength(1)
  })

  it('follows a link to another chapter’s section and scrolls there once', async () => {
    const { w, router } = await open('/manuale/getting-started')
    scrolled.length = 0
    const link = w.find('a[data-href="/en/bravon/manual/backup-and-new-computer#fare"]')
    await link.trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.fullPath).toBe('/manuale/backup-and-new-computer?s=fare')
    expect(scrolled).toEqual(['man-fare'])
    await router.push({ name: 'manual', params: { capitolo: 'backup-and-new-computer' }, query: { s: 'fare' } })
    await flushPromises()
    expect(scrolled).toEqual(['man-fare'])
  })

  it('scrolls to a section of the chapter without changing the route, and opens outside addresses apart', async () => {
    const win = vi.spyOn(window, 'open').mockReturnValue(null)
    const { w, router } = await open('/manuale/network')
    const before = router.currentRoute.value.fullPath
    scrolled.length = 0
    await w.find('[data-test="manual-on-page"] a[data-href="#vpn"]').trigger('click')
    expect(scrolled).toEqual(['man-vpn'])
    await w.find('a[data-href="https://tailscale.com"]').trigger('click')
    expect(win).toHaveBeenCalledWith('https://tailscale.com', '_blank', 'noopener')
    await flushPromises()
    expect(router.currentRoute.value.fullPath).toBe(before)
  })

  it('goes to the top for a section the chapter lacks', async () => {
    await open('/manuale/network?s=nope')
    expect(scrolled.at(-1)).toBe('man-top')
  })

  it('shows the other manual’s index when the language changes inside a chapter', async () => {
    const { w } = await open('/manuale/network')
    expect(w.find('[data-test="manual-chapter-rete"]').exists()).toBe(true)
    setLocale('it')
    await flushPromises()
    expect(w.find('[data-test="manual-chapter-rete"]').exists()).toBe(false)
    expect(w.find('h1').text()).toBe('Manuale')
    expect(w.find('[data-test="manual-pdf"]').attributes('href')).toBe('/manuale/quorvi-bravon-manuale.pdf')
  })
})
