import { describe, expect, it } from 'vitest'
import { namesakeIds, namesakesByName, tellApart, type PickedMember } from './memberName'

const m = (id: number, lastName: string, firstName: string, over: Partial<PickedMember> = {}): PickedMember => ({ id, firstName, lastName, ...over })
const date = (iso: string) => iso.split('-').reverse().join('/')

describe('members of the same name', () => {
  it('are found whatever their case and spacing, and only they', () => {
    const list = [m(1, 'Rossi', 'Mario'), m(2, 'rossi', 'MARIO '), m(3, 'Rossi', 'Maria'), m(4, 'De  Luca', 'Anna'), m(5, 'De Luca', 'Anna')]
    expect([...namesakeIds(list)].sort()).toEqual([1, 2, 4, 5])
    expect(namesakeIds([m(1, 'Rossi', 'Mario')]).size).toBe(0)
    // Lists that carry a name text: the same member twice (two visits of a day) is no namesake.
    const lines = [
      { id: 1, name: 'Rossi Mario' },
      { id: 1, name: 'Rossi Mario' },
      { id: 2, name: ' rossi  MARIO' },
      { id: 3, name: 'Rossi Maria' },
      { id: 4, name: 'Bianchi Anna' },
      { id: 4, name: 'Bianchi Anna' },
    ]
    expect([...namesakesByName(lines)].sort()).toEqual([1, 2])
  })

  it('are told apart by birth date and phone, else the tax code, else the e-mail', () => {
    const cases: [Partial<PickedMember>, string][] = [
      [{ birthDate: '1980-05-02', phone: '333 0000001' }, '02/05/1980 · 333 0000001'],
      [{ birthDate: '1980-05-02', phone: '  ' }, '02/05/1980'],
      [{ phone: '333 0000001', taxCode: 'RSSMRA80E02H501U' }, '333 0000001'],
      [{ taxCode: 'RSSMRA80E02H501U', email: 'm@example.it' }, 'RSSMRA80E02H501U'],
      [{ email: 'm@example.it' }, 'm@example.it'],
      [{}, ''],
    ]
    for (const [over, line] of cases) expect(tellApart(m(1, 'Rossi', 'Mario', over), date), JSON.stringify(over)).toBe(line)
  })
})
