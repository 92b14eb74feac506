import { describe, expect, it } from 'vitest'
import { joinView, splitView } from './entryView'

describe('the lean view of samples', () => {
  it('gives samples without the members no place in the columns and puts them back in theirs', () => {
    const record = { entry: { id: 'c1', payload: { samples: [0, { t: 1, x: 2 }, {}, 'a', { hr: 3 }], gpsPoints: [1] } } }
    const split = splitView(record, 'lean')
    expect(split.columns).toEqual({ t: [1, null], hr: [null, 3], dM: [null, null], n: 5, at: [1, 4] })
    const none = { t: null, hr: null, dM: null }
    expect(joinView(split, 'lean')).toEqual({
      id: 'c1',
      payload: { samples: [none, { t: 1, hr: null, dM: null }, none, none, { t: null, hr: 3, dM: null }] },
    })
    // Every sample kept: the columns alone, as before.
    expect(splitView({ entry: { payload: { samples: [{ t: 1 }] } } }, 'lean').columns).toEqual({ t: [1], hr: [null], dM: [null] })
  })
})
