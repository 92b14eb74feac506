// The made-up gym of the manual's pictures and of the screen sweep: members, plans, a year of
// memberships and visits, a weekly timetable with bookings, and one athlete with three months of
// sessions, on a fresh database behind build/qv-ipc-bridge. The data come from a fixed seed; the
// dates follow the day the script runs.
import { pageBundle } from '../e2e/bundle.mjs'
import { crm, sql } from '../e2e/crm-lib.mjs'

// A small seeded generator, so that every gym drawn is the same.
const SEED = 20260623
let seed = SEED
const rand = () => {
  seed = (seed * 1103515245 + 12345) % 2147483648
  return seed / 2147483648
}
const pick = (xs) => xs[Math.floor(rand() * xs.length)]

const pad = (x) => String(x).padStart(2, '0')
const dayOf = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`
const TODAY = new Date()
TODAY.setHours(12, 0, 0, 0)
const day = (offset = 0) => {
  const d = new Date(TODAY)
  d.setDate(d.getDate() + offset)
  return dayOf(d)
}
/** A local wall-clock time as the front desk writes it: YYYY-MM-DDTHH:MM:SS, no zone. */
const wallClock = (d) => `${dayOf(d)}T${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`
/** Monday of this week plus `offset` days. */
const weekDay = (offset) => day(offset - ((TODAY.getDay() + 6) % 7))

const FIRST = ['Emma', 'Liam', 'Olivia', 'Noah', 'Ava', 'Lucas', 'Sofia', 'Leo', 'Mia', 'Ethan', 'Chloe', 'Marco', 'Giulia', 'Daniel', 'Sara', 'Tom', 'Alice', 'Paolo', 'Grace', 'Hugo', 'Nora', 'Luca', 'Ella', 'Oscar', 'Irene', 'Jack', 'Marta', 'Felix', 'Anna', 'Victor', 'Clara', 'Samuel', 'Elena', 'Adam', 'Laura', 'Peter']
const LAST = ['Bianchi', 'Carter', 'Rossi', 'Miller', 'Ferrari', 'Walsh', 'Romano', 'Hughes', 'Greco', 'Turner', 'Conti', 'Baker', 'Marino', 'Fischer', 'Gallo', 'Hayes', 'Costa', 'Lopez', 'Fontana', 'Reed', 'Moretti', 'Novak', 'Rizzo', 'Brooks', 'Lombardi', 'Price', 'Barbieri', 'Young', 'Colombo', 'Shaw', 'Ricci', 'Ward', 'Bruno', 'Ellis', 'Serra', 'Foster']

const q = (s) => `'${String(s).replace(/'/g, "''")}'`

/** The gym: plans, rooms, instructors, courses with weekly times, members with their history. */
export async function seedGym(bridge) {
  seed = SEED
  const plan = async (name, priceCents, durationN, durationUnit, entries = null) =>
    crm(bridge, 'crm_plan_create', { input: { name, priceCents, durationN, durationUnit, active: true, entries } })
  const monthly = await plan('Monthly', 4500, 1, 'month')
  const quarterly = await plan('Quarterly', 12000, 3, 'month')
  const annual = await plan('Annual', 39000, 12, 'month')
  const pass = await plan('10-entry pass', 8000, 2, 'month', 10)

  const room = (name, capacity, color) => crm(bridge, 'crm_room_create', { input: { name, capacity, color, archived: false } })
  const rooms = [await room('Studio A', 20, '#38bdf8'), await room('Studio B', 14, '#a78bfa'), await room('Cycle room', 16, '#f97316')]
  const teacher = (name, color) => crm(bridge, 'crm_instructor_create', { input: { name, phone: '', color, archived: false } })
  const teachers = [await teacher('Giulia Neri', '#22d3ee'), await teacher('Mark Evans', '#f472b6'), await teacher('Paola Fabbri', '#84cc16')]

  const courses = []
  const course = async (name, color, capacity, minutes, roomI, teacherI, slots) => {
    const c = await crm(bridge, 'crm_course_create', {
      input: { name, description: '', color, defaultCapacity: capacity, defaultDurationMin: minutes, defaultRoomId: rooms[roomI].id, defaultInstructorId: teachers[teacherI].id, archived: false },
    })
    for (const [weekdays, startTime] of slots) {
      const series = await crm(bridge, 'crm_series_create', {
        input: {
          kind: 'lesson', title: name, startDate: weekDay(-84), allDay: false, startTime, durationMin: minutes, freq: 'weekly', byWeekday: weekdays,
          untilDate: weekDay(120), courseId: c.id, roomId: rooms[roomI].id, instructorId: teachers[teacherI].id, capacity,
        },
      })
      courses.push({ course: c, series, weekdays, capacity })
    }
  }
  await course('Pilates', '#a78bfa', 12, 60, 1, 0, [[['MO', 'WE'], '09:30'], [['TU', 'TH'], '18:30']])
  await course('Spinning', '#f97316', 16, 45, 2, 1, [[['MO', 'WE', 'FR'], '19:00'], [['SA'], '10:00']])
  await course('Yoga', '#22d3ee', 14, 75, 1, 2, [[['TU', 'TH'], '08:00'], [['FR'], '17:30']])
  await course('Functional', '#84cc16', 20, 60, 0, 1, [[['MO', 'WE'], '12:30'], [['TU', 'TH'], '20:00']])
  await course('Boxing', '#f43f5e', 18, 60, 0, 1, [[['FR'], '20:00'], [['SA'], '11:30']])

  // Members joined over the last year; most renew, some let their membership lapse.
  const members = []
  const blank = { birthDate: null, taxCode: null, sex: null, email: null, street: null, postalCode: null, city: 'Bologna', province: 'BO', notes: '' }
  for (let i = 0; i < FIRST.length; i++) {
    const firstName = FIRST[i]
    const lastName = LAST[(i * 7) % LAST.length]
    const phone = `+39 3${Math.floor(10 + rand() * 89)} ${Math.floor(1000000 + rand() * 8999999)}`
    const email = `${firstName}.${lastName}@example.com`.toLowerCase()
    const birthDate = `${1965 + Math.floor(rand() * 40)}-${pad(1 + Math.floor(rand() * 12))}-${pad(1 + Math.floor(rand() * 28))}`
    const sex = ['Emma', 'Olivia', 'Ava', 'Sofia', 'Mia', 'Chloe', 'Giulia', 'Sara', 'Alice', 'Grace', 'Nora', 'Ella', 'Irene', 'Marta', 'Anna', 'Clara', 'Elena', 'Laura'].includes(firstName) ? 'F' : 'M'
    const m = await crm(bridge, 'crm_member_create', { input: { ...blank, firstName, lastName, phone, email, birthDate, sex } })
    members.push(m)
    // Start: somewhere in the last 13 months; then one plan after another up to today, or a stop.
    let start = -Math.floor(20 + rand() * 370)
    const plans = [monthly, monthly, quarterly, quarterly, annual, pass]
    const quits = rand() < 0.25
    let p = pick(plans)
    for (let n = 0; n < 24 && start <= 0; n++) {
      // Most renew with the plan they had.
      if (n > 0 && rand() >= 0.7) p = pick(plans)
      const s = await crm(bridge, 'crm_subscription_sell', { input: { memberId: m.id, planId: p.id, startDate: day(start) }, today: day(start) })
      sql(bridge, `UPDATE subscriptions SET created_at = ${q(`${day(start)}T10:00:00Z`)} WHERE id = ${s.id};`)
      // The next one starts the day after this one ends, now and then after a gap.
      start = Math.round((Date.parse(`${s.endDate}T12:00:00`) - TODAY.getTime()) / 86400000) + 1 + (rand() < 0.2 ? Math.floor(rand() * 20) : 0)
      if (quits && start > -60 && rand() < 0.6) break
    }
    if (rand() < 0.85) {
      const expires = day(Math.floor(-20 + rand() * 360))
      await crm(bridge, 'crm_certificate_add', { memberId: m.id, input: { kind: rand() < 0.8 ? 'non_agonistico' : 'agonistico', expiresOn: expires } })
    }
  }

  // Visits: a habit per member, fading for a few (they show up among the members at risk). Each
  // passage is written as the desk writes it: at the local wall-clock time, going in and then out.
  // Written in bulk: a year of passages through one call each would take minutes.
  const visits = []
  const fading = new Set(members.filter(() => rand() < 0.2).map((m) => m.id))
  for (const m of members) {
    const perWeek = 1 + Math.floor(rand() * 4)
    for (let d = -330; d < 0; d++) {
      if (fading.has(m.id) && d > -30 && rand() < 0.85) continue
      if (rand() > perWeek / 7) continue
      const hour = pick([7, 8, 9, 12, 13, 17, 18, 19, 20])
      const inAt = new Date(`${day(d)}T${pad(hour)}:${pad(Math.floor(rand() * 60))}:00`)
      const outAt = new Date(inAt.getTime() + (45 + Math.floor(rand() * 60)) * 60000)
      visits.push(`(${m.id}, ${q(wallClock(inAt))}, 'in', 'reception', ${q(inAt.toISOString().slice(0, 19) + 'Z')})`)
      visits.push(`(${m.id}, ${q(wallClock(outAt))}, 'out', 'reception', ${q(outAt.toISOString().slice(0, 19) + 'Z')})`)
    }
  }
  for (let i = 0; i < visits.length; i += 500)
    sql(bridge, `INSERT INTO crm_visits (member_id, at, direction, source, created_at) VALUES ${visits.slice(i, i + 500).join(',\n')};`)

  // Bookings this week and next, and in the past weeks for the lesson figures.
  for (const { series, weekdays, capacity } of courses) {
    for (let w = -10; w <= 1; w++) {
      for (const wd of weekdays) {
        const date = weekDay(w * 7 + ['MO', 'TU', 'WE', 'TH', 'FR', 'SA', 'SU'].indexOf(wd))
        const n = Math.floor(capacity * (0.4 + rand() * 0.6))
        const who = [...members].sort(() => rand() - 0.5).slice(0, n)
        for (const m of who) {
          await crm(bridge, 'crm_booking_create', { seriesId: series.id, occurrenceDate: date, memberId: m.id, force: true, today: date < day() ? date : day() })
        }
      }
    }
  }
  return members
}

/** One athlete with three months of runs, rides and gym sessions, linked to the first member. */
export async function seedAthlete(page, bridge, member) {
  const entries = []
  for (let d = -95; d <= 0; d++) {
    const date = day(d)
    const r = rand()
    if (r < 0.35) {
      const km = 6 + Math.floor(rand() * 10)
      const pace = 290 + Math.floor(rand() * 60)
      entries.push({ kind: 'cardio', id: `run${d}`, startedAt: `${date}T06:45:00.000Z`, payload: { id: `run${d}`, sport: 'running', mode: 'live', distanceM: km * 1000, elapsedSec: km * pace, avgPaceSec: pace } })
    } else if (r < 0.5) {
      const km = 30 + Math.floor(rand() * 40)
      entries.push({ kind: 'cardio', id: `ride${d}`, startedAt: `${date}T16:00:00.000Z`, payload: { id: `ride${d}`, sport: 'bike', mode: 'live', distanceM: km * 1000, elapsedSec: km * 120 } })
    }
    if (d % 3 === 0) {
      const k = 1 + (95 + d) / 300
      const ex = [
        { name: 'Back squat', sets: 4, reps: 6, load: Math.round(80 * k) },
        { name: 'Bench press', sets: 4, reps: 8, load: Math.round(62 * k) },
        { name: 'Deadlift', sets: 3, reps: 5, load: Math.round(105 * k) },
        { name: 'Pull-up', sets: 3, reps: 8, load: 10 },
      ]
      entries.push({ kind: 'strength', id: `gym${d}`, startedAt: `${date}T18:30:00.000Z`, payload: { id: `gym${d}`, workoutElapsedSec: 3600, exercises: ex } })
    }
  }
  const weights = []
  for (let d = -90; d <= 0; d += 7) weights.push({ dateIso: day(d), weightKg: Math.round((78.5 - (90 + d) * 0.02 + rand() * 0.6) * 10) / 10 })
  await page.evaluate(await pageBundle("export { getDb, upsertAthlete, putEntries, putSection } from '@/db'", '__qvSeed'), null)
  await page.evaluate(
    async ({ entries, weights }) => {
      const s = window.__qvSeed
      const db = await s.getDb()
      await s.upsertAthlete(db, 'demo-athlete', { displayName: 'Emma Bianchi', lastImportAt: new Date().toISOString() })
      await s.putEntries(db, 'demo-athlete', entries)
      // The phone app's weight log: its weigh-ins under `entries`.
      await s.putSection(db, 'demo-athlete', 'weightLog', { entries: weights })
    },
    { entries, weights },
  )
  await crm(bridge, 'crm_member_link_athlete', { id: member.id, athleteKey: 'demo-athlete' })
}
