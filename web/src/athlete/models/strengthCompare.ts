// Two strength sessions side by side: their metrics, the differences B − A and the work per exercise.
import { MINUS_SIGN } from '../format'
import { isNum, isObj, text } from './num'
import { sessionMetrics, setBreakdown, type SessionMetrics } from './strengthSession'

export interface ExerciseComparison {
  exerciseName: string
  aSets: number
  bSets: number
  deltaWorkMs: number
}

export interface StrengthComparison {
  a: SessionMetrics
  b: SessionMetrics
  deltas: { workMs: number | null; densityWorkRest: number | null; completionRate: number | null }
  exercises: ExerciseComparison[]
}

/** The payload of an entry, or the value itself when it is a payload already. */
const payloadOf = (session: unknown): unknown => (isObj(session) && isObj(session.payload) ? session.payload : session)

const delta = (a: unknown, b: unknown): number | null => (isNum(a) && isNum(b) ? b - a : null)

function perExercise(payload: unknown): Map<string, { sets: number; workMs: number }> {
  const out = new Map<string, { sets: number; workMs: number }>()
  for (const s of setBreakdown(payload)) {
    const name = typeof s.exerciseName === 'string' ? s.exerciseName : text(s.exerciseName ?? '')
    const g = out.get(name) ?? { sets: 0, workMs: 0 }
    g.sets += 1
    g.workMs += s.workMs
    out.set(name, g)
  }
  return out
}

const collator = new Intl.Collator()

export function compareStrengthSessions(a: unknown, b: unknown): StrengthComparison {
  const pa = payloadOf(a)
  const pb = payloadOf(b)
  const ma = sessionMetrics(pa)
  const mb = sessionMetrics(pb)
  const ea = perExercise(pa)
  const eb = perExercise(pb)
  const names = [...new Set([...ea.keys(), ...eb.keys()])].sort(collator.compare)
  return {
    a: ma,
    b: mb,
    deltas: {
      workMs: delta(ma.workMs, mb.workMs),
      densityWorkRest: delta(ma.densityWorkRest, mb.densityWorkRest),
      completionRate: delta(ma.completionRate, mb.completionRate),
    },
    exercises: names.map((exerciseName) => {
      const x = ea.get(exerciseName) ?? { sets: 0, workMs: 0 }
      const y = eb.get(exerciseName) ?? { sets: 0, workMs: 0 }
      return { exerciseName, aSets: x.sets, bSets: y.sets, deltaWorkMs: y.workMs - x.workMs }
    }),
  }
}

/** A signed duration: "+" for zero and above, the minus sign U+2212 below; "–" for null. */
export function signedDuration(ms: unknown, format: (sec: number) => string): string {
  if (!isNum(ms)) return '–'
  return `${ms >= 0 ? '+' : MINUS_SIGN}${format(Math.abs(ms) / 1000)}`
}

