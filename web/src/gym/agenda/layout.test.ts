// @vitest-environment node
import { describe, expect, it } from 'vitest'
import { boxStyle, capColumns, columnCap, hourRange, layoutDay, moreStyle, textLines } from './layout'

const at = (key: string, startTime: string, durationMin: number | null = 60) => ({ key, startTime, durationMin })
const cols = (boxes: { item: { key: string }; col: number; cols: number; group: number }[]) =>
  Object.fromEntries(boxes.map((b) => [b.item.key, [b.col, b.cols, b.group]]))

describe('layoutDay and capColumns', () => {
  const three = [at('a', '10:00'), at('b', '10:00'), at('c', '10:00')]

  it('puts three 10:00 hours side by side in thirds, 160 px down and 40 px high', () => {
    const boxes = layoutDay(three, 6)
    expect(cols(boxes)).toEqual({ a: [0, 3, 0], b: [1, 3, 0], c: [2, 3, 0] })
    expect(boxStyle(boxes[0]!)).toEqual({ top: '160px', height: '40px', left: '0%', width: `${100 / 3}%` })
  })

  it('caps a fourth overlapping item to two boxes and a "+2" marker in the week, quarters in the day', () => {
    const four = [...three, at('d', '10:30')]
    const laid = layoutDay(four, 6)
    expect(cols(laid)).toEqual({ a: [0, 4, 0], b: [1, 4, 0], c: [2, 4, 0], d: [3, 4, 0] })

    const week = capColumns(laid, 3)
    expect(cols(week.boxes)).toEqual({ a: [0, 3, 0], b: [1, 3, 0] })
    expect(week.more).toEqual([{ key: 'more-0', group: 0, col: 2, cols: 3, top: 240, count: 2 }])
    expect(moreStyle(week.more[0]!)).toMatchObject({ top: '160px', height: '20px', left: `${(2 / 3) * 100}%` })

    const day = capColumns(laid, 6)
    expect(cols(day.boxes)).toEqual({ a: [0, 4, 0], b: [1, 4, 0], c: [2, 4, 0], d: [3, 4, 0] })
    expect(day.more).toEqual([])
  })

  it('closes a group when an item starts at or after its latest end, reusing freed columns', () => {
    // 09:00 alone; 10:00 and 10:30 side by side.
    expect(cols(layoutDay([at('x', '10:30'), at('y', '09:00'), at('z', '10:00')], 6))).toEqual({
      y: [0, 1, 0],
      z: [0, 2, 1],
      x: [1, 2, 1],
    })
    // 09:00-10:00 and 09:30-10:30 overlap; 10:00 starts as the first ends and takes its column 0.
    expect(cols(layoutDay([at('p', '09:00'), at('q', '09:30'), at('r', '10:00')], 6))).toEqual({
      p: [0, 2, 0],
      q: [1, 2, 0],
      r: [0, 2, 0],
    })
    // Longer first on equal starts; a zero-length item takes a column but blocks none afterwards.
    expect(
      cols(layoutDay([at('zero', '08:30', 0), at('x', '08:30', 30), at('long', '08:00', 120), at('y', '08:45', 30)], 6)),
    ).toEqual({ long: [0, 3, 0], x: [1, 3, 0], zero: [2, 3, 0], y: [2, 3, 0] })
  })

  it('draws a 10-minute item 20 px high', () => {
    const [box] = layoutDay([at('m', '10:00', 10)], 6)
    expect(box!.height).toBe(10)
    expect(boxStyle(box!).height).toBe('20px')
  })
})

describe('chips of the time grid', () => {
  it('holds the lines a box of so many minutes has room for: a 45-minute lesson its name and time', () => {
    expect([20, 41, 42, 45, 59, 60, 90].map(textLines)).toEqual([1, 1, 2, 2, 2, 3, 4])
  })

  it('draws three columns in a week only where each keeps room for a start time', () => {
    // [days, day column px, a chip's least px] -> columns
    const cases: [number, number, number, number][] = [
      [1, 90, 48, 6],
      [7, 0, 48, 3],
      [7, 89, 48, 2],
      [7, 143, 48, 2],
      [7, 151, 48, 3],
      [7, 151, 60, 2],
      [7, 300, 48, 3],
      [7, 40, 48, 2],
    ]
    for (const [days, width, least, cap] of cases) expect(columnCap(days, width, least), `${days} ${width} ${least}`).toBe(cap)
  })
})

describe('hourRange', () => {
  it.each([
    [[], { first: 6, end: 23 }],
    [[at('a', '05:30')], { first: 5, end: 23 }],
    [[at('a', '22:30')], { first: 6, end: 24 }],
    [[at('a', '23:30', 120)], { first: 6, end: 24 }],
    [[at('a', '21:00', null), at('b', '00:10', 5)], { first: 0, end: 23 }],
    [[{ key: 'x', startTime: null, durationMin: 60 }], { first: 6, end: 23 }],
  ])('%j', (items, want) => {
    expect(hourRange(items)).toEqual(want)
  })
})
