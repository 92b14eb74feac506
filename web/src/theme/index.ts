// Theme preference (dark, light or the system's scheme): reactive state, the root classes, the
// `qv-theme` mirror read by /theme-init.js before the first paint, and the stored preference in
// the `meta` store, which is the source of truth once the app runs.
import { computed, ref } from 'vue'
import { getMeta, putMeta, type DbHandle } from '@/db'
import { adaptColor, adaptNeutral, adaptOption, type ResolvedTheme } from './colors'

export { CONTRAST_TARGET, contrastWithWhite, luminance, type ResolvedTheme } from './colors'

export const THEMES = ['dark', 'light', 'system'] as const
export type ThemePreference = (typeof THEMES)[number]

export const THEME_STORAGE_KEY = 'qv-theme'
export const THEME_META_KEY = 'theme'

export function normalizeTheme(value: unknown): ThemePreference {
  return typeof value === 'string' && (THEMES as readonly string[]).includes(value)
    ? (value as ThemePreference)
    : 'dark'
}

function readMirror(): ThemePreference {
  try {
    return normalizeTheme(localStorage.getItem(THEME_STORAGE_KEY))
  } catch {
    return 'dark'
  }
}

const LIGHT_QUERY = '(prefers-color-scheme: light)'

function lightQuery(): MediaQueryList | null {
  try {
    return typeof window !== 'undefined' && typeof window.matchMedia === 'function'
      ? window.matchMedia(LIGHT_QUERY)
      : null
  } catch {
    return null
  }
}

export const themePreference = ref<ThemePreference>(readMirror())

const query = lightQuery()
export const systemLight = ref<boolean>(query?.matches ?? false)

export const resolvedTheme = computed<ResolvedTheme>(() =>
  themePreference.value === 'system'
    ? systemLight.value
      ? 'light'
      : 'dark'
    : themePreference.value === 'light'
      ? 'light'
      : 'dark',
)

function updateRootClasses(): void {
  if (typeof document === 'undefined' || !document.documentElement) return
  const isLight = resolvedTheme.value === 'light'
  document.documentElement.classList.toggle('light', isLight)
  document.documentElement.classList.toggle('dark', !isLight)
}

// A "system" preference follows the desktop at once.
if (query) {
  const onChange = () => {
    systemLight.value = query.matches
    updateRootClasses()
  }
  if (typeof query.addEventListener === 'function') query.addEventListener('change', onChange)
  else if (typeof query.addListener === 'function') query.addListener(onChange)
}

/** Applies a preference: state, mirror, root classes. */
export function applyTheme(value: unknown): void {
  const pref = normalizeTheme(value)
  themePreference.value = pref
  try {
    localStorage.setItem(THEME_STORAGE_KEY, pref)
  } catch {
    /* mirror unavailable */
  }
  updateRootClasses()
}

/** Reads the stored preference (none: "dark") and applies it; store failures reject. */
export async function loadTheme(db: DbHandle): Promise<void> {
  const stored = await getMeta(db, THEME_META_KEY)
  applyTheme(stored === undefined ? 'dark' : stored)
}

/** Stores a preference, then applies it; a failed write rejects and applies nothing. */
export async function saveTheme(db: DbHandle, value: unknown): Promise<void> {
  const pref = normalizeTheme(value)
  await putMeta(db, THEME_META_KEY, pref)
  applyTheme(pref)
}

/** A hex colour adapted to the theme (darkened in the light theme to reach the contrast target). */
export function themeColor(color: string, theme: ResolvedTheme = resolvedTheme.value): string {
  return adaptColor(color, theme)
}

/** A neutral colour (slate grey, translucent white) adapted to the theme. */
export function themeNeutral<T>(value: T, theme: ResolvedTheme = resolvedTheme.value): T | string {
  return adaptNeutral(value, theme)
}

/** A chart option with its neutral colours adapted to the theme (a deep copy in the light theme). */
export function mapForTheme<T>(option: T, theme: ResolvedTheme = resolvedTheme.value): T {
  return adaptOption(option, theme)
}

/** Colour of chart axes and grid lines drawn outside the chart wrapper. */
export const axisColor = computed(() => themeNeutral('#94a3b8') as string)
