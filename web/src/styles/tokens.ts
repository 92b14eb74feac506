// Colour tokens of the stylesheet. Every colour is a CSS variable holding three decimal channels
// ("45 212 191"), so utilities can write rgb(var(--c-x) / alpha) and the theme switch only has to
// swap variable values. Used by tailwind.config.ts (to emit the variables and the colour names)
// and by the tests; the app itself never imports this module.
import defaultColors from 'tailwindcss/colors'

type Channels = string

/** Semantic tokens: [dark, light]. */
export const TOKENS: ReadonlyArray<readonly [name: string, dark: Channels, light: Channels]> = [
  ['bg', '9 13 18', '246 248 250'],
  ['surface', '15 22 32', '255 255 255'],
  ['card', '21 30 42', '255 255 255'],
  ['elevated', '27 39 53', '241 245 249'],
  ['hover', '33 47 64', '232 238 245'],
  ['accent', '45 212 191', '13 148 136'],
  ['accent-2', '34 211 238', '8 145 178'],
  ['brand', '45 212 191', '13 148 136'],
  ['on-accent', '9 13 18', '255 255 255'],
  ['run', '251 113 133', '225 29 72'],
  ['walk', '56 189 248', '2 132 199'],
  ['bike', '167 139 250', '124 58 237'],
  ['good', '52 211 153', '5 150 105'],
  ['warn', '251 191 36', '217 119 6'],
  ['bad', '251 113 133', '225 29 72'],
  ['info', '56 189 248', '2 132 199'],
  ['white', '255 255 255', '15 23 42'],
]

export const FAMILIES = [
  'slate',
  'emerald',
  'amber',
  'rose',
  'sky',
  'teal',
  'pink',
  'violet',
  'orange',
  'cyan',
  'red',
  'yellow',
  'green',
  'blue',
] as const
export type Family = (typeof FAMILIES)[number]

export const SHADES = [50, 100, 200, 300, 400, 500, 600, 700, 800, 900, 950] as const
export type Shade = (typeof SHADES)[number]

// Light theme of the chromatic families: which dark shade each light shade borrows. Text in 300/400
// (bright on dark) turns into a deep 700, pale tinted backgrounds (800-950) into pale light tints.
const CHROMATIC_LIGHT: Record<Shade, Shade> = {
  50: 50,
  100: 100,
  200: 800,
  300: 700,
  400: 700,
  500: 600,
  600: 700,
  700: 300,
  800: 200,
  900: 100,
  950: 50,
}

// Slate is mirrored around 500.
const SLATE_LIGHT: Record<Shade, Shade> = {
  50: 950,
  100: 900,
  200: 800,
  300: 700,
  400: 600,
  500: 500,
  600: 400,
  700: 300,
  800: 200,
  900: 100,
  950: 50,
}

/** The dark shade whose value the light theme uses for `family-shade`. */
export function lightSource(family: Family, shade: Shade): Shade {
  return family === 'slate' ? SLATE_LIGHT[shade] : CHROMATIC_LIGHT[shade]
}

export function hexToChannels(hex: string): Channels {
  const h = hex.replace('#', '')
  return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16)).join(' ')
}

/** Dark value of a palette token: the utility framework's default palette. */
export function paletteDark(family: Family, shade: Shade): Channels {
  const fam = (defaultColors as unknown as Record<string, Record<string, string>>)[family]
  return hexToChannels(fam[String(shade)])
}

export function paletteLight(family: Family, shade: Shade): Channels {
  return paletteDark(family, lightSource(family, shade))
}

export const SHADOWS = {
  card: [
    '0 1px 2px rgba(0,0,0,.4), 0 8px 24px -12px rgba(0,0,0,.5)',
    '0 1px 2px rgba(15,23,42,.05), 0 6px 20px -12px rgba(15,23,42,.14)',
  ],
  pop: ['0 8px 32px -8px rgba(0,0,0,.6)', '0 12px 32px -8px rgba(15,23,42,.22)'],
  glow: [
    '0 0 0 1px rgba(45,212,191,.25), 0 8px 28px -10px rgba(45,212,191,.25)',
    '0 0 0 1px rgba(13,148,136,.22), 0 6px 18px -10px rgba(13,148,136,.45)',
  ],
} as const

/** All custom properties of one theme, as a declaration object. */
export function themeVariables(mode: 'dark' | 'light'): Record<string, string> {
  const out: Record<string, string> = {}
  for (const [name, dark, light] of TOKENS) out[`--c-${name}`] = mode === 'dark' ? dark : light
  for (const family of FAMILIES) {
    for (const shade of SHADES) {
      out[`--c-${family}-${shade}`] =
        mode === 'dark' ? paletteDark(family, shade) : paletteLight(family, shade)
    }
  }
  for (const [name, [dark, light]] of Object.entries(SHADOWS)) {
    out[`--shadow-${name}`] = mode === 'dark' ? dark : light
  }
  out['color-scheme'] = mode
  return out
}

const withAlpha = (v: string) => `rgb(var(${v}) / <alpha-value>)`

/** Colour names of the utilities: every token follows the theme; ink and snow do not. */
export function utilityColors(): Record<string, string | Record<string, string>> {
  const colors: Record<string, string | Record<string, string>> = {
    transparent: 'transparent',
    current: 'currentColor',
    inherit: 'inherit',
    black: 'rgb(0 0 0 / <alpha-value>)',
    ink: 'rgb(9 13 18 / <alpha-value>)',
    snow: 'rgb(255 255 255 / <alpha-value>)',
  }
  for (const [name] of TOKENS) colors[name] = withAlpha(`--c-${name}`)
  for (const family of FAMILIES) {
    const scale: Record<string, string> = {}
    for (const shade of SHADES) scale[String(shade)] = withAlpha(`--c-${family}-${shade}`)
    colors[family] = scale
  }
  return colors
}
