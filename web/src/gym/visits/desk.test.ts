// @vitest-environment node
import { describe, expect, it } from 'vitest'
import { dayWithRegistered, type DeskVisit, type Registered, type VisitLine } from './desk'

const line = (id: number, memberId: number, at: string, direction: string): VisitLine => ({
  visit: { id, memberId, at: `2025-03-04T${at}`, direction, source: 'reception' },
  memberName: `Last${memberId} First${memberId}`,
  phone: null,
})

const answer = (visit: DeskVisit, duplicate = false): Registered => ({
  visit,
  member: { id: visit.memberId, firstName: `First${visit.memberId}`, lastName: `Last${visit.memberId}`, phone: '333' },
  direction: visit.direction,
  warnings: [],
  duplicate,
})

// Newest first: member 1 in and out, member 2 in, member 3 in; members 3 and 2 inside.
const visits = [line(4, 3, '10:00:00', 'in'), line(3, 1, '09:30:00', 'out'), line(2, 2, '09:00:00', 'in'), line(1, 1, '08:00:00', 'in')]
const day = { visits, inside: [visits[0], visits[2]] }

describe('the day after a registration answer', () => {
  it.each([
    ['an entry tops the list and enters', { id: 9, memberId: 1, at: '2025-03-04T11:00:00', direction: 'in' }, [9, 4, 3, 2, 1], [9, 4, 2]],
    ['an exit tops the list and leaves', { id: 9, memberId: 2, at: '2025-03-04T11:00:00', direction: 'out' }, [9, 4, 3, 2, 1], [4]],
    ['a queued pass goes to its time', { id: 9, memberId: 5, at: '2025-03-04T09:15:00', direction: 'in' }, [4, 3, 9, 2, 1], [4, 9, 2]],
    ['the same time orders by id', { id: 9, memberId: 5, at: '2025-03-04T10:00:00', direction: 'in' }, [9, 4, 3, 2, 1], [9, 4, 2]],
  ])('%s', (_, visit, ids, insideIds) => {
    const next = dayWithRegistered(day, answer({ ...visit, source: 'qr' }))!
    expect(next.visits.map((l) => l.visit.id)).toEqual(ids)
    expect(next.inside.map((l) => l.visit.id)).toEqual(insideIds)
    expect(next.visits.find((l) => l.visit.id === 9)).toMatchObject({ memberName: `Last${visit.memberId} First${visit.memberId}`, phone: '333' })
    expect(day.visits.map((l) => l.visit.id)).toEqual([4, 3, 2, 1])
  })

  it('leaves the day as it is for a duplicate or a pass it already shows', () => {
    expect(dayWithRegistered(day, answer(visits[0].visit, true))).toBe(day)
    expect(dayWithRegistered(day, answer({ ...visits[0].visit, direction: 'in' }))).toBe(day)
  })

  it.each([
    ['a duplicate of a pass not on screen', answer({ id: 8, memberId: 3, at: '2025-03-04T10:00:30', direction: 'in', source: 'pin' }, true)],
    ['a pass before the same member\'s last one', answer({ id: 9, memberId: 1, at: '2025-03-04T09:00:00', direction: 'in', source: 'qr' })],
    ['an exit of a member whose last pass on screen is an exit', answer({ id: 9, memberId: 1, at: '2025-03-04T11:00:00', direction: 'out', source: 'qr' })],
    ['an entry of a member inside', answer({ id: 9, memberId: 3, at: '2025-03-04T11:00:00', direction: 'in', source: 'qr' })],
    ['an exit of a member with no pass on screen', answer({ id: 9, memberId: 5, at: '2025-03-04T11:00:00', direction: 'out', source: 'qr' })],
    ['an answer without its visit', { ...answer(visits[0].visit), visit: null as unknown as DeskVisit }],
  ])('leaves the day to be read again for %s', (_, registered) => {
    expect(dayWithRegistered(day, registered)).toBeNull()
  })
})
