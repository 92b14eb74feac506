import { APP_VERSION } from '@/services/version'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { createMemoryHistory, type Router } from 'vue-router'
import type { AthleteRecord } from '@/db'
import { takePendingImport } from '@/db/pendingImport'
import { i18n, LOCALES } from '@/i18n'
import { createAppRouter } from '@/router'
import { useToast } from '@/services/toast'
import AppShell from './AppShell.vue'
import SideNav from './SideNav.vue'
import { NAV_GLYPHS } from './navGlyphs'
import { useNavGroups } from './navGroups'
import { ATHLETE_ITEMS, GENERAL_ITEMS, GYM_ITEMS, INFO_ITEMS, athleteItems, initials, isActive } from './navItems'
import { ICONS } from '@/components/icons'

const athletes = vi.hoisted(() => ({ list: [] as unknown[], fail: false }))

vi.mock('@/db', async (importOriginal) => ({
  ...(await importOriginal<typeof import('@/db')>()),
  getDb: vi.fn(async () => ({})),
  listAthletes: vi.fn(async () => {
    if (athletes.fail) throw new Error('store chiuso')
    return athletes.list
  }),
}))

// The workstation state, switched by the tests.
vi.mock('@/postazioni', async () => {
  const { computed, ref } = await import('vue')
  const flag = ref(false)
  return { avvia: async () => {}, inPostazione: computed(() => flag.value), inRicollegamento: () => false, __flag: flag }
})

const g = globalThis as Record<string, unknown>

const athlete = (vaultId: string, displayName: string, archived = false) =>
  ({ vaultId, displayName, color: '#2dd4bf', archived }) as AthleteRecord

function desktopMode() {
  g.__QV_FORCE_SQLITE__ = true
  g.__QV_INVOKE__ = async (cmd: string) => (cmd === 'db_is_empty' ? false : null)
}

async function setSecondary(on: boolean) {
  const m = (await import('@/postazioni')) as unknown as { __flag: { value: boolean } }
  m.__flag.value = on
}

let router: Router
const wrappers: VueWrapper[] = []

async function mountWith<T>(component: T, path = '/') {
  router = createAppRouter(createMemoryHistory())
  await router.push(path)
  const w = mount(component as never, { global: { plugins: [router, i18n] }, attachTo: document.body })
  wrappers.push(w)
  await flushPromises()
  return w
}

const hrefs = (w: VueWrapper) => w.findAll('a').map((a) => a.attributes('href'))

beforeEach(() => {
  i18n.global.locale.value = 'en'
  athletes.list = []
  athletes.fail = false
  const groups = useNavGroups()
  groups.athletesOpen.value = false
  groups.gymOpen.value = true
  groups.infoOpen.value = false
  for (const k of Object.keys(groups.openAthletes)) delete groups.openAthletes[k]
})

afterEach(async () => {
  while (wrappers.length) wrappers.pop()!.unmount()
  delete g.__QV_FORCE_SQLITE__
  delete g.__QV_INVOKE__
  await setSecondary(false)
  document.body.innerHTML = ''
})

describe('navigation entries', () => {
  it('lists the groups with their paths and glyphs, each glyph drawn', () => {
    expect(GENERAL_ITEMS.map((i) => i.to)).toEqual(['/', '/think', '/import'])
    expect(GYM_ITEMS.map((i) => i.to)).toEqual([
      '/crm',
      '/crm/agenda',
      '/crm/ingressi',
      '/crm/corsi',
      '/crm/iscritti',
      '/crm/piani',
      '/crm/report',
      '/crm/sale',
    ])
    expect(ATHLETE_ITEMS).toHaveLength(9)
    expect(INFO_ITEMS.map((i) => i.to)).toEqual(['/disclaimer', '/privacy', '/math'])
    expect(Object.keys(NAV_GLYPHS).sort()).toEqual(
      [
        'login', 'box', 'chart', 'people', 'brain', 'upload', 'grid', 'run', 'pulse', 'heart', 'dumbbell', 'trophy',
        'speed', 'pose', 'cog', 'info', 'shield', 'sigma', 'chat', 'external', 'broadcast', 'ruler', 'video', 'twin',
        'book', 'card',
      ].sort(),
    )
    for (const [name, d] of Object.entries(NAV_GLYPHS)) expect(d, name).toMatch(/^M[\d.\s,a-zA-Z-]+$/)
    const same = Object.keys(NAV_GLYPHS).filter((n) => ICONS[n] === NAV_GLYPHS[n])
    expect(same).toHaveLength(16)
    for (const item of [...GENERAL_ITEMS, ...GYM_ITEMS, ...ATHLETE_ITEMS, ...INFO_ITEMS]) {
      expect(NAV_GLYPHS[item.icon], item.to).toBeTruthy()
    }
  })

  it.each([
    ['/', '/', true, true],
    ['/', '/import', true, false],
    ['/crm', '/crm', true, true],
    ['/crm', '/crm/agenda', true, false],
    ['/crm/iscritti', '/crm/iscritti/4', false, true],
    ['/manuale', '/manuale/capitolo-2', false, true],
    ['/a/X', '/a/X/cardio', true, false],
  ])('item %s on %s (exact %s) is active: %s', (to, path, exact, want) => {
    expect(isActive({ to, labelKey: '', icon: '', exact: exact || undefined }, path)).toBe(want)
  })

  it.each([
    ['Marta Rossi', 'MR'],
    ['  anna   maria  bianchi ', 'AM'],
    ['luca', 'L'],
    ['', '?'],
    [undefined, '?'],
    ['élodie ñúñez', 'ÉÑ'],
  ])('initials of %j are %s', (name, want) => {
    expect(initials(name)).toBe(want)
  })

  it("builds an athlete's page addresses from the key", () => {
    expect(athleteItems('v 1').map((i) => i.to)).toContain('/a/v%201/cardio')
    expect(athleteItems('abc')[0]).toMatchObject({ to: '/a/abc', exact: true })
  })
})

describe('SideNav', () => {
  it('in browser-only mode has no Gym group and no athletes group without athletes', async () => {
    const w = await mountWith(SideNav)
    expect(w.find('[data-testid="gym-toggle"]').exists()).toBe(false)
    expect(w.find('[data-testid="athletes-toggle"]').exists()).toBe(false)
    expect(hrefs(w)).toEqual(
      expect.arrayContaining(['/', '/think', '/import', '/manuale', '/settings', 'https://quorvi.app/community']),
    )
    expect(w.find('[data-testid="nav-manual"]').attributes('href')).toBe('/manuale')
    const community = w.find('[data-testid="nav-community"]')
    expect(community.attributes()).toMatchObject({ target: '_blank', rel: 'noopener noreferrer' })
  })

  it('on the desktop shows the Gym group, unfolded on a gym page', async () => {
    desktopMode()
    useNavGroups().gymOpen.value = false
    const w = await mountWith(SideNav, '/crm/agenda')
    const toggle = w.find('[data-testid="gym-toggle"]')
    expect(toggle.attributes('aria-expanded')).toBe('true')
    const agenda = w.find('a[href="/crm/agenda"]')
    expect(agenda.classes()).toContain('text-accent')
    expect(w.find('a[href="/crm"]').classes()).not.toContain('text-accent')
    await toggle.trigger('click')
    expect(toggle.attributes('aria-expanded')).toBe('false')
    expect(useNavGroups().gymOpen.value).toBe(false)
  })

  it('on a secondary workstation drops only the Think Center item', async () => {
    desktopMode()
    const before = hrefs(await mountWith(SideNav))
    await setSecondary(true)
    const w = await mountWith(SideNav)
    expect(hrefs(w)).toEqual(before.filter((h) => h !== '/think'))
  })

  it('lists only athletes not archived, and hides the group when none is left', async () => {
    athletes.list = [athlete('a1', 'Marta Rossi'), athlete('a2', 'Archiviato', true), athlete('a3', 'Luca')]
    const w = await mountWith(SideNav)
    expect(w.find('[data-testid="athletes-toggle"]').attributes('aria-expanded')).toBe('false')
    await w.find('[data-testid="athletes-toggle"]').trigger('click')
    expect(w.findAll('[data-testid="nav-athlete"] > button').map((b) => b.text())).toEqual(['MRMarta Rossi', 'LLuca'])

    athletes.list = [athlete('a2', 'Archiviato', true)]
    await router.push('/a/a2')
    await flushPromises()
    expect(w.find('[data-testid="nav-athletes"]').exists()).toBe(false)

    athletes.fail = true
    await router.push('/')
    await flushPromises()
    expect(w.find('[data-testid="nav-athletes"]').exists()).toBe(false)
  })

  it("opening an athlete's page unfolds the group and the athlete, once per athlete", async () => {
    athletes.list = [athlete('a1', 'Marta Rossi'), athlete('a3', 'Luca')]
    const w = await mountWith(SideNav, '/a/a1/cardio')
    const groups = useNavGroups()
    expect(groups.athletesOpen.value).toBe(true)
    expect({ ...groups.openAthletes }).toEqual({ a1: true })
    expect(w.find('a[href="/a/a1/cardio"]').classes()).toContain('text-accent')
    expect(w.find('a[href="/a/a1"]').classes()).not.toContain('text-accent')

    // The user folds them; moving between pages of the same athlete keeps them folded.
    await w.find('[data-testid="nav-athlete"] > button').trigger('click')
    await w.find('[data-testid="athletes-toggle"]').trigger('click')
    await router.push('/a/a1/strength')
    await flushPromises()
    expect(groups.athletesOpen.value).toBe(false)
    expect(groups.openAthletes.a1).toBe(false)

    // Another athlete unfolds again.
    await router.push('/a/a3/load')
    await flushPromises()
    expect(groups.athletesOpen.value).toBe(true)
    expect(groups.openAthletes.a3).toBe(true)
  })

  it('emits navigate on every link click', async () => {
    const w = await mountWith(SideNav)
    for (const link of w.findAll('a')) {
      link.element.addEventListener('click', (e) => e.preventDefault(), { once: true })
      await link.trigger('click')
    }
    expect(w.emitted('navigate')).toHaveLength(w.findAll('a').length)
  })

  it('shows that more entries follow below until the list is scrolled to its end', async () => {
    const w = await mountWith(SideNav)
    const scroller = w.get('[data-testid="nav-scroller"]')
    const box = { scrollHeight: 900, clientHeight: 400 }
    for (const key of ['scrollHeight', 'clientHeight'] as const)
      Object.defineProperty(scroller.element, key, { configurable: true, get: () => box[key] })
    for (const [top, shown] of [[0, true], [300, true], [500, false]] as const) {
      scroller.element.scrollTop = top
      await scroller.trigger('scroll')
      expect(w.find('[data-testid="nav-more-below"]').exists(), `scrolled to ${top}`).toBe(shown)
    }
  })
})

function dragEvent(type: string, transfer: { types: string[]; files?: File[] } | null, target: EventTarget = window) {
  const e = new Event(type, { bubbles: true, cancelable: true })
  Object.defineProperty(e, 'dataTransfer', { value: transfer })
  target.dispatchEvent(e)
  return e
}

describe('AppShell', () => {
  it('shows the version and a language selector that switches the language', async () => {
    const w = await mountWith(AppShell)
    expect(w.find('[data-testid="app-version"]').text()).toBe(`v${APP_VERSION}`)
    const select = w.find<HTMLSelectElement>('[data-testid="language-select"]')
    expect(select.findAll('option').map((o) => [o.attributes('value'), o.text()])).toEqual(
      LOCALES.map((l) => [l.code, l.label]),
    )
    expect(select.element.value).toBe('en')
    const label = select.attributes('aria-label')
    await select.setValue('it')
    expect(i18n.global.locale.value).toBe('it')
    expect(document.documentElement.getAttribute('lang')).toBe('it')
    expect(select.attributes('aria-label')).not.toBe(label)
    localStorage.removeItem('qv-locale')
  })

  it('opens the drawer from the menu button; a link or the backdrop closes it', async () => {
    const w = await mountWith(AppShell)
    expect(w.find('[data-testid="drawer"]').exists()).toBe(false)
    await w.find('[data-testid="menu-button"]').trigger('click')
    expect(w.find('[data-testid="drawer"]').exists()).toBe(true)
    await w.find('[data-testid="drawer"] a[href="/import"]').trigger('click')
    await vi.waitFor(() => expect(w.find('[data-testid="drawer"]').exists()).toBe(false), { timeout: 10_000 })
    await w.find('[data-testid="menu-button"]').trigger('click')
    await w.find('[data-testid="drawer-backdrop"]').trigger('click')
    expect(w.find('[data-testid="drawer"]').exists()).toBe(false)
  })

  it('imports the first of three dropped files and opens the import page', async () => {
    takePendingImport()
    const w = await mountWith(AppShell, '/privacy')
    const files = ['a.qvbackup', 'b.qvbackup', 'c.txt'].map((n) => new File(['{"format":"x"}'], n))
    const overlay = () => w.find('[data-testid="drop-overlay"]').exists()

    dragEvent('dragenter', { types: ['Files'] })
    dragEvent('dragenter', { types: ['Files'] })
    await nextTick()
    expect(overlay()).toBe(true)
    dragEvent('dragleave', null)
    await nextTick()
    expect(overlay()).toBe(true)
    expect(dragEvent('dragover', { types: ['Files'] }).defaultPrevented).toBe(true)
    const drop = dragEvent('drop', { types: ['Files'], files })
    expect(drop.defaultPrevented).toBe(true)
    await flushPromises()
    expect(overlay()).toBe(false)
    const pending = takePendingImport()
    expect(pending.file?.name).toBe('a.qvbackup')
    expect(pending.vaultId).toBeNull()
    await vi.waitFor(() => expect(router.currentRoute.value.path).toBe('/import'), { timeout: 10_000 })

    // The counter went back to 0: one enter and one leave hide the overlay again.
    dragEvent('dragenter', { types: ['Files'] })
    dragEvent('dragleave', null)
    dragEvent('dragleave', null)
    await nextTick()
    expect(overlay()).toBe(false)

    // Neither a backup nor a vault, told from its first bytes: refused on the import page, not handed over.
    await router.push('/privacy')
    dragEvent('drop', { types: ['Files'], files: [new File(['PK\u0003\u0004'], 'soci.qvbackup')] })
    await vi.waitFor(() => expect(router.currentRoute.value.path).toBe('/import'), { timeout: 10_000 })
    expect(takePendingImport().file).toBeNull()
    expect(useToast().toasts.value.at(-1)).toMatchObject({ type: 'error' })
  })

  it('ignores drags of text and drops that a drop zone of the page took', async () => {
    takePendingImport()
    const w = await mountWith(AppShell, '/privacy')
    dragEvent('dragenter', { types: ['text/plain', 'text/html'] })
    await nextTick()
    expect(w.find('[data-testid="drop-overlay"]').exists()).toBe(false)
    dragEvent('drop', { types: ['text/plain'], files: [] })

    const zone = document.createElement('div')
    document.body.appendChild(zone)
    zone.addEventListener('drop', (e) => e.preventDefault())
    dragEvent('drop', { types: ['Files'], files: [new File(['x'], 'z.qvbackup')] }, zone)
    await flushPromises()
    expect(takePendingImport().file).toBeNull()
    expect(router.currentRoute.value.path).toBe('/privacy')
  })
})
