-- A big gym, for the benchmarks, written into an empty database of the current schema (ids from 1),
-- inside the caller's transaction. Days count from the local day of the machine:
--   10,000 members, each with this month's membership (begun within the last 31 days, renewing last
--   month's) and a medical certificate (one in seven expired); every third member's month is limited
--   to 200 entries and an older card of 100 entries, begun 400 days ago, is theirs too;
--   500,000 entries: 498,000 over the last 365 days and 2,000 today;
--   3 courses, 2 rooms, 3 instructors and 30 weekly classes begun 26 weeks ago (five of them today),
--   with 9,716 bookings over their first 30 weeks (one in ten past ones a no-show, 30 moved up from
--   the waiting list and not yet told);
--   5 athletes with 1,921 sessions, one a day up to yesterday: 185 strength sessions each (three
--   exercises of four sets, with their hand-entered loads in setLogs), the others runs with 120
--   heart-rate samples.
-- Read by web/bench/gym-members.mjs (writeBigGym) and bench/bench_gym.hpp (seed_big_gym).

CREATE TEMP TABLE big_today AS SELECT date('now', 'localtime') AS d;
CREATE TEMP TABLE big_n (i INTEGER PRIMARY KEY);
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999)
INSERT INTO big_n SELECT i FROM n;

INSERT INTO plans (id, name, price_cents, duration_n, duration_unit, rules, active)
  VALUES (1, 'Mensile', 4500, 1, 'month', '{}', 1);

INSERT INTO members (id, first_name, last_name, phone, notes, created_at)
  SELECT i + 1, 'Socio', 'Bench' || (i + 1), '333' || (i + 1), '',
    date(d, '-' || (400 + i % 600) || ' days') || 'T09:00:00Z'
  FROM big_n, big_today;

-- Last month's memberships (ids 1..10000), then this month's renewing them (10001..20000).
INSERT INTO subscriptions (id, member_id, plan_id, plan_name, price_cents, duration_n, duration_unit,
    start_date, end_date, enrollment_fee_cents, created_at)
  SELECT i + 1, i + 1, 1, 'Mensile', 4500, 1, 'month', date(d, '-' || (i % 31) || ' days', '-1 month'),
    date(d, '-' || (i % 31) || ' days', '-1 day'), 0,
    date(d, '-' || (i % 31) || ' days', '-1 month') || 'T09:00:00Z'
  FROM big_n, big_today;
INSERT INTO subscriptions (id, member_id, plan_id, plan_name, price_cents, duration_n, duration_unit,
    start_date, end_date, renewal_of, enrollment_fee_cents, created_at, entries_total)
  SELECT 10001 + i, i + 1, 1, 'Mensile', 4500, 1, 'month', date(d, '-' || (i % 31) || ' days'),
    date(d, '-' || (i % 31) || ' days', '+1 month', '-1 day'), i + 1, 0,
    date(d, '-' || (i % 31) || ' days') || 'T09:00:00Z', CASE WHEN (i + 1) % 3 = 0 THEN 200 END
  FROM big_n, big_today;
INSERT INTO subscriptions (member_id, plan_id, plan_name, price_cents, duration_n, duration_unit,
    start_date, end_date, enrollment_fee_cents, created_at, entries_total)
  SELECT i + 1, NULL, 'Carnet', 9000, 12, 'month', date(d, '-400 days'), date(d, '-40 days'), 0,
    date(d, '-400 days') || 'T09:00:00Z', 100
  FROM big_n, big_today WHERE (i + 1) % 3 = 0;

INSERT INTO medical_certificates (member_id, kind, expires_on, created_at)
  SELECT i + 1, 'non_agonistico', date(d, ((i * 37) % 420 - 60) || ' days'),
    date(d, '-300 days') || 'T09:00:00Z'
  FROM big_n, big_today;

-- Entries: the members by a stride, days and minutes by the entry's number.
WITH RECURSIVE k(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM k WHERE k < 497999)
INSERT INTO crm_visits (member_id, at, direction, source, created_at)
  SELECT 1 + (k * 7919) % 10000,
    date(d, '-' || (1 + k % 365) || ' days') || 'T' || printf('%02d:%02d:00', 7 + k % 13, k % 60),
    'in', 'reception', '2025-01-01T00:00:00Z'
  FROM k, big_today;
INSERT INTO crm_visits (member_id, at, direction, source, created_at)
  SELECT 1 + (i * 7919) % 10000,
    d || 'T' || printf('%02d:%02d:%02d', 7 + (i / 160) % 13, (i / 3) % 60, i % 60), 'in', 'reception',
    d || 'T07:00:00Z'
  FROM big_n, big_today WHERE i < 2000;

INSERT INTO crm_rooms (id, name, capacity, created_at) VALUES
  (1, 'Sala grande', 30, '2025-01-01T00:00:00Z'), (2, 'Sala piccola', 12, '2025-01-01T00:00:00Z');
INSERT INTO crm_instructors (id, name, created_at) VALUES
  (1, 'Anna', '2025-01-01T00:00:00Z'), (2, 'Bruno', '2025-01-01T00:00:00Z'),
  (3, 'Carla', '2025-01-01T00:00:00Z');
INSERT INTO crm_courses (id, name, default_capacity, default_duration_min, created_at) VALUES
  (1, 'Pilates', 20, 60, '2025-01-01T00:00:00Z'), (2, 'Yoga', 20, 60, '2025-01-01T00:00:00Z'),
  (3, 'Funzionale', 20, 60, '2025-01-01T00:00:00Z');
-- Class s falls on the weekday of today - s % 7 days.
INSERT INTO agenda_series (id, kind, title, start_date, all_day, start_time, duration_min, freq,
    interval, by_weekday, created_at, course_id, room_id, instructor_id, capacity)
  SELECT i + 1, 'lesson', CASE i % 3 WHEN 0 THEN 'Pilates' WHEN 1 THEN 'Yoga' ELSE 'Funzionale' END,
    date(d, '-' || (182 + i % 7) || ' days'), 0, printf('%02d:%02d', 7 + i % 13, (i % 2) * 30), 60,
    'weekly', 1,
    substr('SUMOTUWETHFRSA', 1 + 2 * strftime('%w', d, '-' || (182 + i % 7) || ' days'), 2),
    '2025-01-01T00:00:00Z', 1 + i % 3, 1 + i % 2, 1 + i % 3, 20
  FROM big_n, big_today WHERE i < 30;
-- Booking k: class k % 30, week (k / 30) % 30 of the class (26 is this week), member by a stride.
INSERT INTO crm_bookings (series_id, occurrence_date, member_id, status, promoted_at, created_at,
    attended_at)
  SELECT 1 + k % 30, date(d, '-' || (182 + k % 30 % 7) || ' days', '+' || (7 * ((k / 30) % 30)) || ' days'),
    1 + (k * 7919) % 10000,
    CASE WHEN (k / 30) % 30 < 26 AND k % 10 = 0 THEN 'no_show' ELSE 'booked' END,
    CASE WHEN (k / 30) % 30 = 27 AND k < 900 THEN d || 'T08:00:00Z' END,
    '2025-01-01T00:00:00Z',
    CASE WHEN (k / 30) % 30 < 26 AND k % 10 <> 0
      THEN date(d, '-' || (182 + k % 30 % 7) || ' days', '+' || (7 * ((k / 30) % 30)) || ' days') || 'T08:00:00Z' END
  FROM (SELECT i AS k FROM big_n WHERE i < 9716), big_today;

-- Athletes, their sessions and the loads of their strength sessions.
CREATE TEMP TABLE big_sessions AS
  SELECT a, i, 'atleta-' || a AS vault, 'a' || a || '-s' || i AS id,
    CASE WHEN i % 2 = 0 AND i < 370 THEN 'strength' ELSE 'cardio' END AS kind,
    strftime('%Y-%m-%dT%H:%M:%S.000Z', d, '-' || (i + 1) || ' days', '+' || (7 + i % 12) || ' hours') AS started,
    80 + i % 30 AS load
  FROM (SELECT 1 AS a UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL SELECT 5),
    big_n, big_today
  WHERE i < CASE a WHEN 1 THEN 385 ELSE 384 END;
CREATE TEMP TABLE big_sets (ord INTEGER PRIMARY KEY, exercise TEXT, n INTEGER, share INTEGER);
INSERT INTO big_sets (exercise, n, share) VALUES
  ('Squat', 1, 100), ('Squat', 2, 100), ('Squat', 3, 100), ('Squat', 4, 100),
  ('Panca piana', 1, 70), ('Panca piana', 2, 70), ('Panca piana', 3, 70), ('Panca piana', 4, 70),
  ('Stacco', 1, 120), ('Stacco', 2, 120), ('Stacco', 3, 120), ('Stacco', 4, 120);
CREATE TEMP TABLE big_ticks AS SELECT i AS t FROM big_n WHERE i < 120;

INSERT INTO athletes (key, doc)
  SELECT 'atleta-' || a, json_object('vaultId', 'atleta-' || a, 'displayName', 'Atleta ' || a,
    'color', '#22d3ee', 'avatarSeed', a, 'createdAt', '2025-01-01T00:00:00.000Z',
    'lastImportAt', NULL, 'notes', '', 'archived', json('false'), 'anchors', json_object())
  FROM (SELECT 1 AS a UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL SELECT 5);

INSERT INTO entries (key, vault_id, doc)
  SELECT vault || '::' || kind || '::' || id, vault,
    json_object('key', vault || '::' || kind || '::' || id, 'vaultId', vault, 'startedAt', started,
      'entry', json_object('kind', kind, 'id', id, 'startedAt', started,
        'endedAt', strftime('%Y-%m-%dT%H:%M:%S.000Z', started, '+45 minutes'), 'updatedAt', started,
        'payload', CASE kind
          WHEN 'strength' THEN json_object('workoutName', 'Forza', 'activeDurationMs', 2700000,
            'exercises', json_array(
              json_object('blockName', 'A', 'name', 'Squat', 'sets', 4, 'reps', '5', 'weightKg', load, 'plannedSeconds', 40),
              json_object('blockName', 'A', 'name', 'Panca piana', 'sets', 4, 'reps', '5', 'weightKg', load * 70 / 100, 'plannedSeconds', 40),
              json_object('blockName', 'A', 'name', 'Stacco', 'sets', 4, 'reps', '5', 'weightKg', load * 120 / 100, 'plannedSeconds', 40)),
            'events', (SELECT json_group_array(json(e)) FROM (
              SELECT json_object('type', 'step_started', 'cause', c.cause, 'blockName', 'A',
                'exerciseName', b.exercise, 'round', 1, 'set', b.n,
                'durationMs', CASE c.cause WHEN 'work' THEN 35000 + (i + b.ord) % 7 * 1000 ELSE 90000 END) AS e
              FROM big_sets b, (SELECT 0 AS o, 'work' AS cause UNION ALL SELECT 1, 'rest') c
              ORDER BY b.ord, c.o)))
          ELSE json_object('sport', 'run', 'distanceM', 8000 + i % 20 * 100, 'durationS', 2400 + i % 30 * 20,
            'avgHr', 140 + i % 20,
            'samples', (SELECT json_group_array(json_array(t * 20, 120 + (t * 7 + i) % 50)) FROM big_ticks))
        END))
  FROM big_sessions;

INSERT INTO setLogs (key, vault_id, session_id, doc)
  SELECT s.vault || '::' || s.id || '::A::' || b.exercise || '::1::' || b.n, s.vault, s.id,
    json_object('key', s.vault || '::' || s.id || '::A::' || b.exercise || '::1::' || b.n,
      'vaultId', s.vault, 'sessionId', s.id, 'blockName', 'A', 'exerciseName', b.exercise,
      'round', 1, 'set', b.n, 'reps', 5, 'weightKg', s.load * b.share / 100 + b.n, 'rpe', 7 + b.n % 3)
  FROM big_sessions s, big_sets b WHERE s.kind = 'strength';

DROP TABLE big_ticks;
DROP TABLE big_sets;
DROP TABLE big_sessions;
DROP TABLE big_n;
DROP TABLE big_today;
