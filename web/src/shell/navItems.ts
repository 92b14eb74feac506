// The entries of the side navigation and the small rules that decide how they show.

export interface NavItem {
  /** Route path. */
  to: string
  /** Message key of the label. */
  labelKey: string
  /** Glyph name (see navGlyphs). */
  icon: string
  /** True: active only on exactly this path; absent: on every path that begins with `to`. */
  exact?: boolean
}

export const GENERAL_ITEMS: readonly NavItem[] = [
  { to: '/', labelKey: 'nav.athletes', icon: 'people', exact: true },
  { to: '/think', labelKey: 'nav.thinkCenter', icon: 'brain' },
  { to: '/import', labelKey: 'nav.import', icon: 'upload' },
]

export const GYM_ITEMS: readonly NavItem[] = [
  { to: '/crm', labelKey: 'nav.crmHome', icon: 'pulse', exact: true },
  { to: '/crm/agenda', labelKey: 'nav.agenda', icon: 'grid' },
  { to: '/crm/ingressi', labelKey: 'nav.visits', icon: 'login' },
  { to: '/crm/corsi', labelKey: 'nav.courses', icon: 'dumbbell' },
  { to: '/crm/iscritti', labelKey: 'nav.members', icon: 'people' },
  { to: '/crm/piani', labelKey: 'nav.plans', icon: 'card' },
  { to: '/crm/report', labelKey: 'nav.report', icon: 'chart' },
  { to: '/crm/sale', labelKey: 'nav.rooms', icon: 'box' },
]

/** Pages of one athlete; `:vaultId` stands for the athlete's key. */
export const ATHLETE_ITEMS: readonly NavItem[] = [
  { to: '/a/:vaultId', labelKey: 'nav.overview', icon: 'grid', exact: true },
  { to: '/a/:vaultId/cardio', labelKey: 'nav.cardio', icon: 'run' },
  { to: '/a/:vaultId/strength', labelKey: 'nav.strength', icon: 'dumbbell' },
  { to: '/a/:vaultId/live', labelKey: 'nav.live', icon: 'broadcast' },
  { to: '/a/:vaultId/load', labelKey: 'nav.loadForm', icon: 'pulse' },
  { to: '/a/:vaultId/twin', labelKey: 'nav.digitalTwin', icon: 'twin' },
  { to: '/a/:vaultId/measurements', labelKey: 'nav.measurements', icon: 'ruler' },
  { to: '/a/:vaultId/video', labelKey: 'nav.video', icon: 'video' },
  { to: '/a/:vaultId/settings', labelKey: 'nav.athleteSettings', icon: 'cog' },
]

export const INFO_ITEMS: readonly NavItem[] = [
  { to: '/disclaimer', labelKey: 'nav.disclaimer', icon: 'info' },
  { to: '/privacy', labelKey: 'nav.privacy', icon: 'shield' },
  { to: '/math', labelKey: 'nav.math', icon: 'sigma' },
]

export const MANUAL_ITEM: NavItem = { to: '/manuale', labelKey: 'nav.manual', icon: 'book' }
export const SETTINGS_ITEM: NavItem = { to: '/settings', labelKey: 'nav.settings', icon: 'cog' }

/** The maker's community, opened outside the application. */
export const COMMUNITY_URL = 'https://quorvi.app/community'

/** The athlete's own copies of ATHLETE_ITEMS. */
export function athleteItems(vaultId: string): NavItem[] {
  const segment = encodeURIComponent(vaultId)
  return ATHLETE_ITEMS.map((item) => ({ ...item, to: item.to.replace(':vaultId', segment) }))
}

/** Whether `item` is the current page (or, without `exact`, an ancestor of it). */
export function isActive(item: NavItem, path: string): boolean {
  return item.exact ? path === item.to : path.startsWith(item.to)
}

/** Up to two upper-case initials of a display name; "?" for an empty or missing one, or one that is not a text. */
export function initials(name: unknown): string {
  const parts = (typeof name === 'string' && name ? name : '?').trim().split(/\s+/).filter(Boolean)
  const firsts = (parts.length ? parts : ['?']).map((p) => [...p][0]).join('')
  return [...firsts].slice(0, 2).join('').toUpperCase()
}
