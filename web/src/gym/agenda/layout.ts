// Geometry of the agenda's time grid: the hours it spans, where each timed item of a day sits when
// several overlap, and how a crowded group is cut to a few columns and a "+n" marker. Positions are
// in minutes from the first hour of the grid; the screen turns them into pixels (40 px an hour).

export const HOUR_PX = 40
export const MIN_BOX_PX = 20

export interface Timed {
  startTime?: string | null
  durationMin?: number | null
}

export interface Box<T> {
  item: T
  col: number
  cols: number
  group: number
  /** Minutes from the first hour of the grid. */
  top: number
  /** Minutes. */
  height: number
}

export interface MoreMarker {
  key: string
  group: number
  col: number
  cols: number
  top: number
  count: number
}

const HHMM = /^(\d{2}):(\d{2})$/

/** Minutes since midnight of "HH:MM"; null for anything else. */
export function minutesOf(time: string | null | undefined): number | null {
  const m = typeof time === 'string' ? HHMM.exec(time) : null
  return m ? Number(m[1]) * 60 + Number(m[2]) : null
}

function span(item: Timed): [number, number] {
  const a = minutesOf(item.startTime) ?? 0
  const d = Number(item.durationMin)
  return [a, a + (Number.isFinite(d) && d > 0 ? d : 0)]
}

/** Pixels of a number of minutes. */
export function px(minutes: number): number {
  return (minutes * HOUR_PX) / 60
}

/**
 * The hours the grid shows: from the smaller of 6 and the earliest start hour, up to (not
 * including) the larger of 23 and the latest end hour rounded up, never beyond 24.
 */
export function hourRange(items: readonly Timed[]): { first: number; end: number } {
  let first = 6
  let end = 23
  for (const it of items) {
    if (minutesOf(it.startTime) === null) continue
    const [a, b] = span(it)
    first = Math.min(first, Math.floor(a / 60))
    end = Math.max(end, Math.ceil(b / 60))
  }
  return { first, end: Math.min(end, 24) }
}

/**
 * Places one day's timed items side by side. Items that overlap, directly or through others, form a
 * group sharing one column count; each takes the lowest column free at its start. A group ends as
 * soon as an item starts at or after the latest end seen; an item starting as another ends takes its
 * column.
 */
export function layoutDay<T extends Timed>(items: readonly T[], firstHour: number): Box<T>[] {
  const sorted = items
    .map((item, i) => {
      const [a, b] = span(item)
      return { item, a, b, i }
    })
    .sort((x, y) => x.a - y.a || y.b - x.b || x.i - y.i)

  const out: Box<T>[] = []
  let cluster: { item: T; a: number; b: number; col: number }[] = []
  let latestEnd = -Infinity
  let group = 0
  const close = () => {
    if (cluster.length === 0) return
    const cols = Math.max(...cluster.map((m) => m.col)) + 1
    for (const m of cluster) out.push({ item: m.item, col: m.col, cols, group, top: m.a - firstHour * 60, height: m.b - m.a })
    group++
    cluster = []
    latestEnd = -Infinity
  }

  for (const s of sorted) {
    if (cluster.length > 0 && s.a >= latestEnd) close()
    const taken = new Set(cluster.filter((m) => m.b > s.a).map((m) => m.col))
    let col = 0
    while (taken.has(col)) col++
    cluster.push({ item: s.item, a: s.a, b: s.b, col })
    latestEnd = Math.max(latestEnd, s.b)
  }
  close()
  return out
}

/**
 * Cuts groups wider than `cap` columns: the boxes of the first cap − 1 columns stay (at cap columns),
 * the rest give way to one "+n" marker in the last column, at the top of the earliest hidden one.
 */
export function capColumns<T>(boxes: readonly Box<T>[], cap: number): { boxes: Box<T>[]; more: MoreMarker[] } {
  const shown: Box<T>[] = []
  const more: MoreMarker[] = []
  const hidden = new Map<number, Box<T>[]>()
  for (const b of boxes) {
    if (b.cols <= cap) shown.push(b)
    else if (b.col < cap - 1) shown.push({ ...b, cols: cap })
    else {
      const list = hidden.get(b.group)
      if (list) list.push(b)
      else hidden.set(b.group, [b])
    }
  }
  for (const [group, list] of hidden) {
    more.push({
      key: `more-${group}`,
      group,
      col: cap - 1,
      cols: cap,
      top: Math.min(...list.map((b) => b.top)),
      count: list.length,
    })
  }
  return { boxes: shown, more }
}

/** Height of a line of text in a chip of the time grid, and what the box and the chip take around it. */
export const CHIP_LINE_PX = 12
const CHIP_FRAME_PX = 4

/**
 * Lines of chip text a box of `minutes` holds (a box is at least MIN_BOX_PX high): 1 below 42
 * minutes, 2 from 42 (a 45-minute lesson: its name and its time), 3 from an hour.
 */
export function textLines(minutes: number): number {
  return Math.max(1, Math.floor((Math.max(px(minutes), MIN_BOX_PX) - CHIP_FRAME_PX) / CHIP_LINE_PX))
}

/**
 * Most columns of one group a day column of `widthPx` draws: 6 in the day view; in the week 3, or 2
 * when three boxes would be too narrow for a chip's start time (`chipMinPx`: a 1024-px window's
 * week), the rest behind a "+n" marker. An unknown width (0: not laid out yet) counts as wide.
 */
export function columnCap(days: number, widthPx: number, chipMinPx: number): number {
  if (days <= 1) return 6
  if (widthPx <= 0) return 3
  return Math.min(3, Math.max(2, Math.floor(widthPx / chipMinPx)))
}

/** Absolute placement of a box in its day column. */
export function boxStyle(box: { col: number; cols: number; top: number; height: number }): Record<string, string> {
  return {
    top: `${px(box.top)}px`,
    height: `${Math.max(px(box.height), MIN_BOX_PX)}px`,
    left: `${(box.col / box.cols) * 100}%`,
    width: `${100 / box.cols}%`,
  }
}

/** Placement of a "+n" marker: the height of 30 minutes, 4 px narrower than its column share. */
export function moreStyle(m: MoreMarker): Record<string, string> {
  return {
    top: `${px(m.top)}px`,
    height: `${px(30)}px`,
    left: `${(m.col / m.cols) * 100}%`,
    width: `calc(${100 / m.cols}% - 4px)`,
  }
}

/**
 * A style as CSS text. The grid hands styles to the page as text: an unchanged text is left alone
 * on a new render, where a new style object would have each of its properties written again.
 */
export function styleText(style: Record<string, string>): string {
  return Object.entries(style)
    .map(([k, v]) => `${k}:${v}`)
    .join(';')
}
