// Glyphs of the side navigation: 24-unit box, one stroke path each, drawn like Icon's glyphs.
// Sixteen are Icon's own drawings; `chat` and `card` are drawn differently here.
import { ICONS } from '@/components/icons'

const circle = (cx: number, cy: number, r: number) =>
  `M${cx - r} ${cy}a${r} ${r} 0 1 0 ${2 * r} 0a${r} ${r} 0 1 0 ${-2 * r} 0`

const SHARED = [
  'login',
  'box',
  'chart',
  'people',
  'brain',
  'upload',
  'grid',
  'run',
  'pulse',
  'heart',
  'dumbbell',
  'trophy',
  'speed',
  'pose',
  'cog',
  'shield',
] as const

const OWN: Record<string, string> = {
  info: `${circle(12, 12, 9)}M12 11v5M12 7.5h.01`,
  sigma: 'M18 5H6l6.5 7L6 19h12',
  // A circular speech bubble with three dots.
  chat: 'M12 3a9 9 0 0 0-7.8 13.5L3 21l4.5-1.2A9 9 0 1 0 12 3zM8 12h.01M12 12h.01M16 12h.01',
  external: 'M14 4h6v6M20 4l-9 9M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5',
  broadcast: `${circle(12, 12, 2)}M8.5 8.5a5 5 0 0 0 0 7M15.5 8.5a5 5 0 0 1 0 7M5.6 5.6a9 9 0 0 0 0 12.8M18.4 5.6a9 9 0 0 1 0 12.8`,
  ruler: 'M3 16.5L16.5 3 21 7.5 7.5 21zM7 12.5l2 2M10 9.5l2 2M13 6.5l2 2',
  video: 'M4 6h11a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1zM16 10l5-3v10l-5-3',
  twin: `${circle(8, 7, 2.5)}${circle(16, 7, 2.5)}M3.5 20c0-3 2-5.5 4.5-5.5s4.5 2.5 4.5 5.5M11.5 20c0-3 2-5.5 4.5-5.5s4.5 2.5 4.5 5.5`,
  book: 'M5 4.5A1.5 1.5 0 0 1 6.5 3H20v15H6.5A1.5 1.5 0 0 0 5 19.5zM5 19.5A1.5 1.5 0 0 0 6.5 21H20M9 7h7',
  // A card with rounded corners and one band.
  card: 'M5 5h14a2 2 0 0 1 2 2v10a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V7a2 2 0 0 1 2-2zM3 10h18',
}

export const NAV_GLYPHS: Readonly<Record<string, string>> = Object.freeze({
  ...Object.fromEntries(SHARED.map((name) => [name, ICONS[name]])),
  ...OWN,
})
