// Glyphs of `Icon`: one stroke path each, drawn in a 24 x 24 box.
const circle = (cx: number, cy: number, r: number) =>
  `M${cx - r} ${cy}a${r} ${r} 0 1 0 ${2 * r} 0a${r} ${r} 0 1 0 ${-2 * r} 0`

export const ICONS: Readonly<Record<string, string>> = {
  qr: 'M4 4h6v6H4zM14 4h6v6h-6zM4 14h6v6H4zM7 7h.01M17 7h.01M7 17h.01M14 14h3v3h-3zM20 14v.01M20 17v3h-3M14 20h.01',
  printer:
    'M7 9V3h10v6M7 17H5a2 2 0 0 1-2-2v-4a2 2 0 0 1 2-2h14a2 2 0 0 1 2 2v4a2 2 0 0 1-2 2h-2M7 14h10v7H7z',
  download: 'M12 4v11M7 10l5 5 5-5M5 20h14',
  chat: 'M5 4h14a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1H9l-5 4V5a1 1 0 0 1 1-1z',
  mail: 'M3 6h18v12H3zM3 7l9 6 9-6',
  key: `${circle(8, 15, 4)}M10.8 12.2L20 3M17 6l3 3M14.5 8.5l2 2`,
  refresh: 'M20 12a8 8 0 1 1-2.34-5.66M20 4v5h-5',
  people: `${circle(9, 7.5, 3.5)}M3 20c0-3.3 2.7-6 6-6s6 2.7 6 6M16 4.2a3.5 3.5 0 0 1 0 6.6M18 14.3c1.8.8 3 2.6 3 4.7`,
  brain:
    'M9 4a3 3 0 0 0-3 3 3 3 0 0 0-2 5 3 3 0 0 0 2 5 3 3 0 0 0 3 3 2 2 0 0 0 3-1.5V5.5A2 2 0 0 0 9 4zM15 4a3 3 0 0 1 3 3 3 3 0 0 1 2 5 3 3 0 0 1-2 5 3 3 0 0 1-3 3 2 2 0 0 1-3-1.5M15 4a2 2 0 0 0-3 1.5',
  upload: 'M12 16V5M7 10l5-5 5 5M5 20h14',
  sync: 'M4 12a8 8 0 0 1 14-5.3M20 12a8 8 0 0 1-14 5.3M18 3v4h-4M6 21v-4h4',
  box: 'M12 3l8 4.5v9L12 21l-8-4.5v-9zM4 7.5l8 4.5 8-4.5M12 12v9M8 5.3l8 4.5',
  film: 'M4 4h16v16H4zM8 4v16M16 4v16M4 8h4M4 12h4M4 16h4M16 8h4M16 12h4M16 16h4',
  login: 'M14 4h4a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2h-4M3 12h11M10 8l4 4-4 4',
  logout: 'M10 4H6a2 2 0 0 0-2 2v12a2 2 0 0 0 2 2h4M9 12h12M17 8l4 4-4 4',
  undo: 'M9 14L4 9l5-5M4 9h10.5a5.5 5.5 0 0 1 0 11H11',
  grid: 'M4 4h7v7H4zM13 4h7v7h-7zM4 13h7v7H4zM13 13h7v7h-7z',
  pulse: 'M3 12h4l2-5 4 10 2-5h6',
  heart:
    'M12 20s-7-4.4-8.6-9.2C2.3 7.5 4.3 4.5 7.5 4.5c2 0 3.5 1.2 4.5 2.7 1-1.5 2.5-2.7 4.5-2.7 3.2 0 5.2 3 4.1 6.3C19 15.6 12 20 12 20z',
  dumbbell: 'M6 7v10M18 7v10M3 9.5v5M21 9.5v5M6 12h12',
  trophy: 'M8 4h8v5a4 4 0 0 1-8 0zM8 6H5a3 3 0 0 0 3 4M16 6h3a3 3 0 0 1-3 4M12 13v4M8 20h8M10 17h4',
  speed: 'M4 17a8 8 0 1 1 16 0M12 17l4-5M12 17h.01',
  run: `${circle(15, 4.5, 1.5)}M13 8l-2 5M13 8l-4 1-2 3M13 8l3 3 3-1M11 13l3 3-1 5M11 13l-2 4-4 1`,
  walk: `${circle(13, 4.5, 1.5)}M12 8l-1 6M12 8l-3 3.5M12 8l3 3M11 14l2 3v4M11 14l-2 7`,
  treadmill: `${circle(10, 4, 1.5)}M3 17h15a2 2 0 0 1 0 4H3a2 2 0 0 1 0-4zM18 17l2-10h2M10 7l-1 4M9 11l2 3.5M9 11l-2 3.5M10 8l3 1`,
  bike: `${circle(5.5, 17.5, 3.5)}${circle(18.5, 17.5, 3.5)}M5.5 17.5L9 10.5h6l3.5 7M5.5 17.5H12l3-7M9 10.5l3 7M7.5 8.5h3M15 10.5l-1-3h2.5`,
  pose: `${circle(12, 5, 2)}M12 7v7M4 9.5h16M12 14l-4 7M12 14l4 7`,
  chart: 'M4 4v16h16M8 16v-4M12 16V8M16 16v-6',
  archive: 'M3 4h18v4H3zM5 8v12h14V8M10 12h4',
  warning: 'M12 3L2 20h20zM12 10v4M12 17h.01',
  search: `${circle(10.5, 10.5, 6.5)}M15.5 15.5L20 20`,
  calendar: 'M4 6h16v14H4zM4 10h16M8 3v4M16 3v4',
  clock: `${circle(12, 12, 9)}M12 7v5l3 2`,
  card: 'M3 6h18v12H3zM3 10h18M6 15h4',
  shield: 'M12 3l8 3v6c0 4.5-3.4 8.2-8 9-4.6-.8-8-4.5-8-9V6z',
  'shield-check': 'M12 3l8 3v6c0 4.5-3.4 8.2-8 9-4.6-.8-8-4.5-8-9V6zM8.5 12l2.5 2.5 4.5-5',
  'user-plus': `${circle(10, 7, 4)}M3 21c0-3.9 3.1-7 7-7s7 3.1 7 7M19 8v6M16 11h6`,
  tag: 'M3 12V4h8l10 10-8 8zM7.5 7.5h.01',
  bell: 'M6 16v-5a6 6 0 0 1 12 0v5l2 2H4zM10 20a2 2 0 0 0 4 0',
  check: 'M5 12.5l4.5 4.5L19 7',
  phone:
    'M5 4h4l2 5-2.5 1.5a11 11 0 0 0 5 5L15 13l5 2v4a2 2 0 0 1-2 2A16 16 0 0 1 3 6a2 2 0 0 1 2-2z',
  star: 'M12 3l2.8 5.7 6.2.9-4.5 4.4 1.1 6.2L12 17.3l-5.6 2.9 1.1-6.2L3 9.6l6.2-.9z',
  home: 'M3 11l9-8 9 8M5 9.5V20h5v-6h4v6h5V9.5',
  'chevron-left': 'M15 5l-7 7 7 7',
  'chevron-right': 'M9 5l7 7-7 7',
  cog: `M19 10L21.4 10.5L21.4 13.5L19 14L18.4 15.5L19.7 17.6L17.6 19.7L15.5 18.4L14 19L13.5 21.4L10.5 21.4L10 19L8.5 18.4L6.4 19.7L4.3 17.6L5.6 15.5L5 14L2.6 13.5L2.6 10.5L5 10L5.6 8.5L4.3 6.4L6.4 4.3L8.5 5.6L10 5L10.5 2.6L13.5 2.6L14 5L15.5 5.6L17.6 4.3L19.7 6.4L18.4 8.5z${circle(12, 12, 3)}`,
  sun: `${circle(12, 12, 4)}M12 2v2M12 20v2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M2 12h2M20 12h2M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4`,
  moon: 'M20 14.5A8 8 0 1 1 9.5 4a7.5 7.5 0 0 0 10.5 10.5z',
  monitor: 'M3 4h18v12H3zM12 16v4M8 20h8',
}

export const ICON_NAMES = Object.keys(ICONS)
