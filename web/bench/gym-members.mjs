// Gym data for the benches written straight into the bridge's database file: many members at once.
import { execFileSync } from 'node:child_process'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'

/** The `created_at` of every row written here. */
export const STAMP = '2025-01-01T00:00:00Z'

/** The local day as the UI computes it, n days from today. */
export function day(n = 0) {
  const d = new Date()
  d.setDate(d.getDate() + n)
  const p = (x) => String(x).padStart(2, '0')
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`
}

/** The bridge's database file. */
export const dbFile = (bridge) => join(bridge.dir, 'data', 'quorvi-bravon', 'bravon.db')

/** Runs the SQL `text` on the bridge's database file in one transaction, beside the running core. */
export function writeSql(bridge, text) {
  execFileSync('sqlite3', ['-bail', dbFile(bridge)], { input: `PRAGMA busy_timeout = 5000;\nBEGIN;\n${text}\nCOMMIT;\n` })
}

/** SQL for `n` members "Socio" "Bench<i>" (phone "333<i>"). */
export const membersSql = (n) => `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${n})
INSERT INTO members (first_name, last_name, phone, notes, created_at)
  SELECT 'Socio', 'Bench' || i, '333' || i, '', '${STAMP}' FROM n;`

/**
 * `n` members (membersSql), each with a month of `plan` (the 45 € "Mensile") begun ten days ago and
 * a non-competitive certificate expiring `id % 60 + certFrom` days from today, in one transaction
 * that ends with the SQL `more`. Answers the milliseconds taken.
 */
export function writeMembers(bridge, { n, plan, certFrom, more = '' }) {
  const start = day(-10)
  const end = (() => {
    const d = new Date(`${start}T12:00:00`)
    d.setMonth(d.getMonth() + 1)
    d.setDate(d.getDate() - 1)
    const p = (x) => String(x).padStart(2, '0')
    return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`
  })()
  const t0 = performance.now()
  writeSql(
    bridge,
    `${membersSql(n)}
INSERT INTO subscriptions (member_id, plan_id, plan_name, price_cents, duration_n, duration_unit, start_date, end_date, enrollment_fee_cents, created_at)
  SELECT id, ${plan.id}, 'Mensile', 4500, 1, 'month', '${start}', '${end}', 0, '${STAMP}' FROM members WHERE last_name LIKE 'Bench%';
INSERT INTO medical_certificates (member_id, kind, expires_on, created_at)
  SELECT id, 'non_agonistico', date('${day()}', (id % 60 + ${certFrom}) || ' days'), '${STAMP}' FROM members WHERE last_name LIKE 'Bench%';
${more}`,
  )
  return performance.now() - t0
}

/** The big gym's rows (bench/big-gym.sql, shared with the C++ benches), for an empty database. */
export const bigGymSql = () => readFileSync(new URL('../../bench/big-gym.sql', import.meta.url), 'utf8')

/** What the big gym holds, as bench/big-gym.sql writes it. */
export const BIG_GYM = Object.freeze({
  members: 10000,
  visits: 500000,
  visitsToday: 2000,
  classes: 30,
  bookings: 9716,
  promoted: 30,
  athletes: 5,
  sessions: 1921,
  strengthPerAthlete: 185,
  exercises: ['Squat', 'Panca piana', 'Stacco'],
})

/**
 * Writes the big gym (bench/big-gym.sql) into the bridge's fresh database, beside the running core,
 * in one transaction. Answers the milliseconds taken.
 */
export function writeBigGym(bridge) {
  const t0 = performance.now()
  writeSql(bridge, bigGymSql())
  return performance.now() - t0
}
/**
 * SQL for `n` entries of the members written by writeMembers, spread over the year before `today`
 * (the crm-home bench's --visits).
 */
export const visitsSql = (n, today) => `WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k < ${n - 1}),
  m(first, count) AS (SELECT min(id), count(*) FROM members WHERE last_name LIKE 'Bench%')
INSERT INTO crm_visits (member_id, at, direction, source, created_at)
  SELECT m.first + (k * 7919) % m.count, date('${today}', '-' || (k % 365) || ' days') || 'T' || printf('%02d:%02d:00', 7 + k % 13, k % 60),
    'in', 'reception', '${STAMP}' FROM n, m;`

/**
 * SQL that puts every third member on entry cards: the month limited to 200 entries and an older
 * card of 100 entries begun 400 days before `today` (the crm-home bench's --cards).
 */
export const cardsSql = (today) => `UPDATE subscriptions SET entries_total = 200 WHERE member_id % 3 = 0;
INSERT INTO subscriptions (member_id, plan_id, plan_name, price_cents, duration_n, duration_unit, start_date, end_date, enrollment_fee_cents, created_at, entries_total)
  SELECT id, NULL, 'Carnet', 9000, 12, 'month', date('${today}', '-400 days'), date('${today}', '-40 days'), 0, '${STAMP}', 100
  FROM members WHERE id % 3 = 0 AND last_name LIKE 'Bench%';`
