// The coach report engine: one athlete's data pack computed with the training models, a short
// factual brief in Italian per report type, the English prompt around it, the streamed answer of
// the language-model server and the report store in `analyses` (a replaced report is archived).
// The server never computes figures: every number it may quote is in the brief.
import { getAthlete, getSection, readEntries, STORES, type DbHandle } from '@/db'
import { isoDay } from '../format'
import { athleteProfile, cardioProfile, type AthleteProfile, type CardioProfile } from '../profile'
import { buildActivityCalendar, type ActivityCalendar } from '../calendar'
import { getProvider, type LlmConfig, type LlmProvider } from '../llm'
import { BAD_WINDOW, DEFAULT_WINDOW_DAYS, EMPTY_ANSWER, WINDOW_MAX_DAYS, WINDOW_MIN_DAYS, isWindowDays } from './codes'
import {
  acwrAt,
  assessReadiness,
  dailyCardioLoads,
  dailyLoads,
  exerciseAggregates,
  getAllSetLogs,
  getExerciseGroups,
  pmcSeries,
  READINESS_METHOD_LABELS,
  vo2maxSeries,
  weightSeries,
  type DailyLoad,
  type ExerciseAggregate,
  type PmcPoint,
  type Readiness,
  type Vo2maxPoint,
  type WeightPoint,
} from '../models'
import {
  baselineSchedule,
  buildTwinState,
  proposePhasePlan,
  recentWeeklyLoads,
  simulateTwin,
  toleratedWeeklyLoad,
} from '../models/twinState'
import { arr, dayNumber, dayText, isNum, isObj, text } from '../models/num'

type Obj = Record<string, unknown>

export interface ThinkEntry {
  kind?: unknown
  id?: unknown
  startedAt?: unknown
  updatedAt?: unknown
  payload?: unknown
  [k: string]: unknown
}

export interface ThinkData {
  vaultId: string
  name: string
  todayIso: string
  /** What the pack was computed from (`thinkDataStamp`); absent on a pack made by hand. */
  stamp?: string
  cardio: ThinkEntry[]
  strength: ThinkEntry[]
  entries: ThinkEntry[]
  daily: DailyLoad[]
  pmc: PmcPoint[]
  pmcCombined: PmcPoint[]
  loadSettings: CardioProfile
  profile: AthleteProfile
  trainingProfile: unknown
  logsByEntryId: Record<string, unknown>
  exerciseOverrides: Record<string, unknown>
  acwrNow: number | null
  calendar: ActivityCalendar
  readiness: Readiness
  vbt: unknown
  vo2maxTrend: Vo2maxPoint[]
  strengthAgg: ExerciseAggregate[]
  weight: WeightPoint[]
}

export const REPORT_TYPES = Object.freeze(['summary', 'readiness', 'performance', 'session', 'progression', 'complete'] as const)
export type ReportType = (typeof REPORT_TYPES)[number]
export type BriefType = Exclude<ReportType, 'complete'>
export const BRIEF_TYPES: readonly BriefType[] = Object.freeze(['summary', 'readiness', 'performance', 'session', 'progression'])

export interface Brief {
  type: string
  athleteName: string
  windowDays: number
  dateRange: string
  facts: Obj
  text: string
  dataPoints: number
}

export interface ReportRecord {
  key: string
  vaultId: string
  type: string
  windowDays: number
  markdown: string
  briefText: string
  model: string | null
  generatedAt: string
  dataFingerprint: string
  archived?: boolean
}

export { BAD_WINDOW, DEFAULT_WINDOW_DAYS, EMPTY_ANSWER, WINDOW_MAX_DAYS, WINDOW_MIN_DAYS, isWindowDays }
const NA = 'non disponibile'

const todayUtc = () => new Date().toISOString().slice(0, 10)

// ---------------------------------------------------------------------------------------------
// Data pack

/** The athlete's records a pack is computed from, its entries as the figures view answers them. */
function readThinkRecords(db: DbHandle, vaultId: string) {
  return Promise.all([
    getAthlete(db, vaultId),
    readEntries<ThinkEntry>(db, vaultId, 'figures'),
    getSection(db, vaultId, 'hrv'),
    getSection(db, vaultId, 'vbtAnalyses'),
    getSection(db, vaultId, 'weightLog'),
    getSection(db, vaultId, 'settings'),
    getSection(db, vaultId, 'trainingProfile'),
    getAllSetLogs(db, vaultId),
    getExerciseGroups(db, vaultId),
  ])
}

/**
 * A short text that changes whenever the records behind a pack do: a hash of the records, each
 * entry without its payload (its kind, id, timestamps and the payload's hash stand for it).
 */
function recordsStamp(records: Awaited<ReturnType<typeof readThinkRecords>>): string {
  const [athlete, entries, ...rest] = records
  const heads = arr(entries)
    .filter(isObj)
    .map((e) => Object.fromEntries(Object.entries(e).filter(([name]) => name !== 'payload')))
  const json = JSON.stringify([athlete ?? null, heads, ...rest.map((v) => v ?? null)])
  // Two 32-bit FNV-1a hashes of the text (the second seeded apart) and its length.
  let h1 = 0x811c9dc5
  let h2 = 0x01000193 ^ json.length
  for (let i = 0; i < json.length; i++) {
    const c = json.charCodeAt(i)
    h1 = Math.imul(h1 ^ c, 0x01000193)
    h2 = Math.imul(h2 ^ c, 0x5bd1e995)
  }
  return `${json.length}:${(h1 >>> 0).toString(16)}:${(h2 >>> 0).toString(16)}`
}

/**
 * The stamp of the athlete's records as they are now: equal to a pack's `stamp` while nothing it
 * was computed from has changed. It reads what the pack reads (on the desktop the figures kept
 * beside each session, never the samples) and computes none of the models.
 */
export async function thinkDataStamp(db: DbHandle, vaultId: string): Promise<string> {
  return recordsStamp(await readThinkRecords(db, vaultId))
}

/** Reads one athlete's records and computes every figure the briefs and the squad list use. */
export async function loadThinkData(db: DbHandle, vaultId: string, today: string = todayUtc()): Promise<ThinkData> {
  const records = await readThinkRecords(db, vaultId)
  const [athlete, entries, hrv, vbt, weightLog, settings, trainingProfile, logs, overrides] = records
  const a = (athlete ?? { vaultId }) as Obj
  const name =
    typeof a.displayName === 'string' && a.displayName ? a.displayName : typeof a.name === 'string' && a.name ? a.name : '—'
  const all = arr(entries).filter(isObj) as ThinkEntry[]
  const cardio = all.filter((e) => e.kind === 'cardio')
  const strength = all.filter((e) => e.kind === 'strength')
  const loadSettings = cardioProfile(settings)
  const daily = dailyCardioLoads(cardio, loadSettings)
  const pmc = pmcSeries(daily, today)
  const pmcCombined = pmcSeries(dailyLoads(all, loadSettings), today)
  const exerciseOverrides = (isObj(overrides) ? overrides : {}) as Record<string, unknown>
  return {
    vaultId,
    name,
    todayIso: today,
    stamp: recordsStamp(records),
    cardio,
    strength,
    entries: all,
    daily,
    pmc,
    pmcCombined,
    loadSettings,
    profile: athleteProfile(settings),
    trainingProfile: trainingProfile ?? null,
    logsByEntryId: (isObj(logs) ? logs : {}) as Record<string, unknown>,
    exerciseOverrides,
    acwrNow: acwrAt(daily, today),
    calendar: buildActivityCalendar(all),
    readiness: assessReadiness({ hrv, pmcCardio: pmc, pmcCombined, hasStrength: strength.length > 0, todayIso: today }),
    vbt: vbt ?? null,
    vo2maxTrend: vo2maxSeries(cardio),
    strengthAgg: exerciseAggregates(strength, exerciseOverrides),
    weight: weightSeries(weightLog),
  }
}

// ---------------------------------------------------------------------------------------------
// Number texts of the briefs (decimal point, "non disponibile" when not a number)

const r1 = (x: unknown) => (isNum(x) ? (Math.round(x * 10) / 10).toFixed(1) : NA)
const r2 = (x: unknown) => (isNum(x) ? (Math.round(x * 100) / 100).toFixed(2) : NA)
const rInt = (x: unknown) => (isNum(x) ? String(Math.round(x) || 0) : NA)
const raw = (x: unknown) => (x === null || x === undefined || typeof x === 'object' ? NA : String(x))
const days = (n: unknown) => (isNum(n) ? `${rInt(n)} ${Math.round(n) === 1 ? 'giorno' : 'giorni'}` : NA)

// ---------------------------------------------------------------------------------------------
// Window, weight and fingerprint

interface WindowInfo {
  sessions: ThinkEntry[]
  from: string
  dateRange: string
}

function windowOf(pack: ThinkData, windowDays: number, todayIso: string): WindowInfo {
  const t = dayNumber(todayIso) ?? dayNumber(todayUtc()) ?? 0
  const sessions = [...arr(pack.cardio), ...arr(pack.strength)].filter((e): e is ThinkEntry => {
    if (!isObj(e) || typeof e.startedAt !== 'string' || !e.startedAt) return false
    const d = dayNumber(isoDay(e.startedAt))
    return d !== null && d > t - windowDays && d <= t
  })
  const from = dayText(t - (windowDays - 1))
  return { sessions, from, dateRange: `${from} → ${dayText(t)}` }
}

export interface WindowWeight {
  latestKg: number | null
  deltaKg: number | null
  count: number
  inWindow: boolean
}

function windowWeight(pack: ThinkData, windowDays: number, todayIso: string): WindowWeight {
  const t = dayNumber(todayIso) ?? 0
  const all = arr(pack.weight).filter((w): w is WeightPoint => isObj(w) && isNum(w.weightKg))
  const inside = all.filter((w) => {
    const d = dayNumber(w.day)
    return d !== null && d > t - windowDays && d <= t
  })
  const used = inside.length > 0 ? inside : all
  return {
    latestKg: used.length ? used[used.length - 1].weightKg : null,
    deltaKg: inside.length >= 2 ? inside[inside.length - 1].weightKg - inside[0].weightKg : null,
    count: inside.length,
    inWindow: inside.length > 0,
  }
}

/** What a report was written from: sessions in the window, their latest change, the weights. */
export function reportFingerprint(pack: ThinkData, windowDays: number = DEFAULT_WINDOW_DAYS): string {
  const today = pack.todayIso || todayUtc()
  const { sessions } = windowOf(pack, windowDays, today)
  let latest = ''
  for (const s of sessions) {
    const stamp = typeof s.updatedAt === 'string' && s.updatedAt ? s.updatedAt : text(s.startedAt)
    if (stamp > latest) latest = stamp
  }
  const w = windowWeight(pack, windowDays, today)
  return `${sessions.length}|${latest}|w${w.count}:${w.latestKg === null ? '' : String(w.latestKg)}`
}

function weightLine(w: WindowWeight): string {
  if (w.latestKg === null) return `Peso corporeo: ${NA}.`
  const delta = w.deltaKg === null ? '' : ` (Δ periodo ${w.deltaKg >= 0 ? '+' : ''}${r1(w.deltaKg)} kg su ${rInt(w.count)} misurazioni)`
  const outside = w.inWindow ? '' : ' (ultima disponibile, fuori dal periodo)'
  return `Peso corporeo: ${r1(w.latestKg)} kg${delta}${outside}.`
}

// ---------------------------------------------------------------------------------------------
// Readiness figures

interface ReadinessFigures {
  label: string | null
  method: string
  methodLabel: string
  hrvZ: number | null
  readinessTsb: number | null
  ctl: number | null
  atl: number | null
  tsb: number | null
  acwr: number | null
}

function readinessFigures(pack: ThinkData): ReadinessFigures {
  const r = (isObj(pack.readiness) ? pack.readiness : {}) as Partial<Readiness>
  const hrvZ = isNum(r.hrvZ) ? r.hrvZ : null
  const method = typeof r.method === 'string' ? r.method : hrvZ !== null ? 'hrv' : ''
  const methodLabel = Object.prototype.hasOwnProperty.call(READINESS_METHOD_LABELS, method)
    ? READINESS_METHOD_LABELS[method as keyof typeof READINESS_METHOD_LABELS]
    : NA
  const series = method === 'tsb_strength' ? pack.pmcCombined : pack.pmc
  const list = arr(series)
  const last = list.length ? (list[list.length - 1] as Obj) : null
  const label = r.level && r.level !== 'unknown' && typeof r.label === 'string' ? r.label : null
  return {
    label,
    method,
    methodLabel,
    hrvZ,
    readinessTsb: method !== 'hrv' && isNum(r.tsb) ? r.tsb : null,
    ctl: last && isNum(last.ctl) ? last.ctl : null,
    atl: last && isNum(last.atl) ? last.atl : null,
    tsb: last && isNum(last.tsb) ? last.tsb : null,
    acwr: isNum(pack.acwrNow) ? pack.acwrNow : null,
  }
}

// ---------------------------------------------------------------------------------------------
// Briefs

const sumOf = (list: ThinkEntry[], field: string) =>
  list.reduce((acc, e) => {
    const v = isObj(e.payload) ? (e.payload as Obj)[field] : undefined
    return acc + (isNum(v) ? v : 0)
  }, 0)

function summaryBrief(pack: ThinkData, win: WindowInfo, w: WindowWeight): { facts: Obj; lines: string[] } {
  const cardio = win.sessions.filter((e) => e.kind === 'cardio')
  const strength = win.sessions.filter((e) => e.kind === 'strength')
  const km = sumOf(cardio, 'distanceM') / 1000
  const minutes = sumOf(cardio, 'elapsedSec') / 60
  const cal = pack.calendar ?? { totalDays: 0, currentStreak: 0, bestStreak: 0 }
  const rf = readinessFigures(pack)
  const facts = {
    sessions: win.sessions.length,
    cardio: cardio.length,
    strength: strength.length,
    distanceKm: km === 0 ? null : km,
    durationMin: minutes === 0 ? null : minutes,
    totalDays: cal.totalDays,
    currentStreak: cal.currentStreak,
    bestStreak: cal.bestStreak,
    readiness: rf,
    weight: w,
  }
  const detail = rf.readinessTsb !== null ? `, TSB ${r1(rf.readinessTsb)}` : rf.hrvZ !== null ? `, z ${r2(rf.hrvZ)}` : ''
  const lines = [
    `Sessioni nel periodo: ${rInt(facts.sessions)} (cardio ${rInt(facts.cardio)}, forza ${rInt(facts.strength)}).`,
    `Distanza cardio totale: ${facts.distanceKm === null ? NA : `${r1(facts.distanceKm)} km`}.`,
    `Durata totale: ${facts.durationMin === null ? NA : `${rInt(facts.durationMin)} min`}.`,
    `Giorni attivi storici: ${rInt(cal.totalDays)}; striscia attuale: ${rInt(cal.currentStreak)}; record: ${rInt(cal.bestStreak)}.`,
    weightLine(w),
    rf.label === null
      ? `Readiness: ${NA}.`
      : `Readiness: ${rf.label} (${rf.methodLabel}${detail}); forma TSB ${r1(rf.tsb)}; ACWR ${r2(rf.acwr)}.`,
  ]
  return { facts, lines }
}

function readinessBrief(pack: ThinkData): { facts: Obj; lines: string[] } {
  const rf = readinessFigures(pack)
  let first: string
  if (rf.label === null) first = `Readiness oggi: ${NA}.`
  else if (rf.method === 'hrv') first = `Readiness oggi: ${rf.label} (metodo: ${rf.methodLabel}, z=${r2(rf.hrvZ)}).`
  else
    first = `Readiness oggi: ${rf.label} (metodo: ${rf.methodLabel}, TSB=${r1(rf.readinessTsb)}; HRV non affidabile/assente, stima dal carico).`
  return {
    facts: { ...rf },
    lines: [
      first,
      `Carico cronico CTL: ${r1(rf.ctl)}; acuto ATL: ${r1(rf.atl)}; forma TSB: ${r1(rf.tsb)}.`,
      `ACWR (carico acuto/cronico): ${r2(rf.acwr)}.`,
    ],
  }
}

function performanceBrief(pack: ThinkData, w: WindowWeight): { facts: Obj; lines: string[] } {
  const trend = arr(pack.vo2maxTrend)
  const lastVo2 = trend.length ? (trend[trend.length - 1] as Obj).vo2max : null
  const aggs = arr(pack.strengthAgg).filter(isObj)
  const names = aggs
    .slice(0, 5)
    .map((a) => a.exerciseName)
    .filter((n): n is string => typeof n === 'string' && n !== '')
  const vbtCount = Array.isArray(pack.vbt) ? pack.vbt.length : null
  const tracked = aggs.length === 0 ? NA : `${rInt(aggs.length)}${names.length ? ` (${names.join(', ')})` : ''}`
  return {
    facts: { vo2max: isNum(lastVo2) ? lastVo2 : null, trackedExercises: aggs.length, exerciseNames: names, vbtCount, weight: w },
    lines: [
      `VO2max stimato più recente: ${r1(lastVo2)}.`,
      `Esercizi di forza monitorati: ${tracked}.`,
      `Analisi VBT disponibili: ${vbtCount ? rInt(vbtCount) : NA}.`,
      weightLine(w),
    ],
  }
}

function sessionBrief(pack: ThinkData, win: WindowInfo): { facts: Obj; lines: string[] } {
  const rf = readinessFigures(pack)
  const recent = [...win.sessions]
    .sort((a, b) => (text(a.startedAt) < text(b.startedAt) ? 1 : text(a.startedAt) > text(b.startedAt) ? -1 : 0))
    .slice(0, 5)
    .map((e) => {
      const p = isObj(e.payload) ? (e.payload as Obj) : {}
      return { day: isoDay(e.startedAt), kind: text(e.kind), sport: typeof p.sport === 'string' && p.sport ? p.sport : text(e.kind) }
    })
  const lines = [
    `Condizioni attuali — readiness: ${rf.label ?? NA}; forma TSB: ${r1(rf.tsb)}; ACWR: ${r2(rf.acwr)}.`,
    'Ultime sessioni:',
    ...(recent.length ? recent.map((s) => `- ${s.day}: ${s.sport}`) : [NA]),
  ]
  return { facts: { readiness: rf, sessions: recent }, lines }
}

const PHASE_WORDS: Record<string, string> = {
  build: 'costruire',
  maintain: 'mantenere',
  deload: 'scaricare',
  return: 'rientro dopo uno stop',
}
const RELIABILITY_WORDS: Record<string, string> = { high: 'alta', medium: 'media', low: 'bassa' }
const FLAG_WORDS: Record<string, string> = {
  acwr_high: 'carico acuto alto rispetto al cronico',
  acwr_low: 'carico in calo',
  weekly_spike: 'salto di carico settimanale',
  monotony: 'settimana troppo uniforme',
  strain: 'carico e monotonia alti insieme',
  muscle_imbalance: 'squilibrio fra gruppi muscolari',
  density_hard: 'troppe sedute impegnative ravvicinate',
}
const GOAL_WORDS: Record<string, string> = {
  strength: 'forza',
  hypertrophy: 'ipertrofia',
  fatloss: 'dimagrimento',
  endurance: 'resistenza',
  general: 'generale',
}
const LEVEL_WORDS: Record<string, string> = { beginner: 'principiante', intermediate: 'intermedio', advanced: 'avanzato' }
const word = (table: Record<string, string>, code: unknown) =>
  typeof code === 'string' && Object.prototype.hasOwnProperty.call(table, code) ? table[code] : raw(code)

const PROGRESSION_WEEKS = 4

function progressionBrief(pack: ThinkData, todayIso: string): { facts: Obj; lines: string[] } {
  const state = buildTwinState(
    pack.entries,
    pack.loadSettings,
    todayIso,
    pack.logsByEntryId,
    pack.exerciseOverrides,
    pack.profile,
    pack.trainingProfile,
  )
  const proposal = proposePhasePlan(state, null, PROGRESSION_WEEKS)
  const sim = simulateTwin(state, baselineSchedule(state, proposal.weeklyScale, PROGRESSION_WEEKS), PROGRESSION_WEEKS)
  const available = sim.weeks.some((w) => isNum(w.load) && w.load > 0)
  const cur = state.current
  const reliability = word(RELIABILITY_WORDS, state.confidence.level)
  const gap = days(state.confidence.gapDays)
  if (!available) {
    return {
      facts: { available: false, current: cur, reliability: state.confidence.level, gapDays: state.confidence.gapDays },
      lines: [
        'Il gemello digitale non ha una proposta di carico per questo atleta: nessuna proposta è possibile senza un ritmo di allenamento recente da cui partire.',
        `Stato di oggi — CTL: ${r1(cur.ctl)}; TSB: ${r1(cur.tsb)}; tempo dall'ultima seduta: ${gap}; affidabilità dei dati: ${reliability}.`,
      ],
    }
  }
  const working = recentWeeklyLoads(state, 4).reverse()
  const rows = proposal.weeks.map((pw) => {
    const week = sim.weeks.find((w) => w.index === pw.index)
    const load = week && isNum(week.load) ? week.load : 0
    const tolerated = toleratedWeeklyLoad(working)
    working.push(load)
    const tol = isNum(tolerated) && tolerated > 0 ? tolerated : null
    const newLoad = tol === null || load > tol
    const changePct = tol !== null ? ((load - tol) / tol) * 100 : null
    return { index: pw.index, load, tolerated: tol, newLoad, changePct, deload: pw.deload, acwr: week?.acwrEnd ?? null }
  })
  const limits = proposal.limits
  const reasonText = (r: { code: string; values: Obj }) => {
    switch (r.code) {
      case 'age':
        return `l'atleta ha ${rInt(r.values.age)} anni, quindi lo scarico torna ogni ${rInt(r.values.weeks)} settimane invece che ogni 4`
      case 'age_unknown':
        return "l'età dell'atleta non è disponibile, quindi valgono i limiti standard"
      case 'confidence':
        return `l'affidabilità dei dati è ${word(RELIABILITY_WORDS, r.values.level)}, quindi la proposta è più prudente`
      case 'stale':
        return `l'atleta è fermo da ${days(r.values.days)}`
      default:
        return r.code
    }
  }
  const reasons = limits.reasons.map((r) => reasonText(r as { code: string; values: Obj }))
  const whyByPhase: Record<string, string> = {
    return: `l'atleta è fermo da ${gap}, quindi si riparte da una frazione del carico abituale`,
    deload: `la forma o il carico acuto lo richiedono: TSB ${r1(cur.tsb)}, ACWR ${r2(cur.acwr)} contro un limite di ${r2(limits.maxAcwr)}`,
    maintain: "i dati sull'atleta sono ancora pochi per proporre di salire",
    build: `non ci sono stop recenti (${gap} dall'ultima seduta), il TSB è ${r1(cur.tsb)} e quindi nella norma, l'ACWR è ${r2(cur.acwr)} sotto il limite di ${r2(limits.maxAcwr)}, e l'affidabilità dei dati è ${reliability}`,
  }
  const note = (row: (typeof rows)[number]) => {
    if (row.deload) return 'settimana di scarico'
    if (!row.newLoad) return 'carico già tollerato di recente'
    if (row.changePct !== null) return `carico nuovo, +${rInt(row.changePct)}% sul massimo già tollerato`
    return 'carico nuovo, senza un carico recente di riferimento'
  }
  const tp = isObj(pack.trainingProfile) ? (pack.trainingProfile as Obj) : null
  const goalLine =
    tp && tp.goal !== undefined && tp.goal !== null && tp.goal !== ''
      ? `Obiettivo dichiarato dall'atleta (contesto, non usato dal modello): ${word(GOAL_WORDS, tp.goal)}; livello ${word(LEVEL_WORDS, tp.level)}; ${raw(tp.daysPerWeek)} giorni a settimana; sedute da massimo ${raw(tp.maxSessionMinutes)} minuti.`
      : `Obiettivo dichiarato dall'atleta: ${NA}.`
  const lines = [
    `Fase di carico proposta dal gemello digitale: ${word(PHASE_WORDS, proposal.phase)}.`,
    `Il gemello ha scelto questa fase perché ${whyByPhase[proposal.suggested] ?? raw(proposal.suggested)}. Questa è la sola ragione della scelta: la fase NON dipende dall'obiettivo di allenamento dichiarato dall'atleta, che il modello riporta solo come contesto.`,
    `Stato di oggi — CTL: ${r1(cur.ctl)}; TSB: ${r1(cur.tsb)}; ACWR: ${r2(cur.acwr)}; tempo dall'ultima seduta: ${gap}; affidabilità dei dati: ${reliability}.`,
    `Limiti applicati a questa proposta — rampa massima ${r1(limits.maxWeeklyRamp * 100)}% a settimana; scarico ogni ${rInt(limits.deloadEvery)} settimane; ACWR massimo ${r2(limits.maxAcwr)}. Ragioni: ${reasons.length ? reasons.join('; ') : 'nessuna, valgono i limiti standard'}.`,
    `Progressione su ${rInt(PROGRESSION_WEEKS)} settimane:`,
    ...rows.map((row) => `- settimana ${raw(row.index)}: carico ${rInt(row.load)}; ${note(row)}; ACWR previsto ${r2(row.acwr)}`),
    proposal.attempts.length
      ? `Il modello ha dovuto ridurre la rampa ${raw(proposal.attempts.length)} volta/e perché la proiezione accendeva un indicatore di rischio.`
      : 'La proposta non ha richiesto correzioni: nessun indicatore di rischio governabile si accende sulla proiezione.',
    proposal.residual.length
      ? `Restano accesi indicatori che il modello non è riuscito a spegnere: ${proposal.residual.map((r) => `${word(FLAG_WORDS, r.code)} alla settimana ${raw(r.week)}`).join('; ')}.`
      : 'Nessun indicatore rimasto acceso.',
    goalLine,
  ]
  return {
    facts: {
      available: true,
      phase: proposal.phase,
      suggested: proposal.suggested,
      limits,
      attempts: proposal.attempts.length,
      residual: proposal.residual,
      current: cur,
      reliability: state.confidence.level,
      gapDays: state.confidence.gapDays,
      rows,
      goal: tp?.goal ?? null,
    },
    lines,
  }
}

/** The Italian brief of one report type over a window of days ending today. */
export function buildBrief(type: string, pack: ThinkData, options: { windowDays?: number; todayIso?: string } = {}): Brief {
  if (!(BRIEF_TYPES as readonly string[]).includes(type)) throw new Error(`unknown brief type: ${type}`)
  const windowDays = isNum(options.windowDays) && options.windowDays > 0 ? Math.floor(options.windowDays) : DEFAULT_WINDOW_DAYS
  const todayIso = options.todayIso || pack.todayIso || todayUtc()
  const win = windowOf(pack, windowDays, todayIso)
  const w = windowWeight(pack, windowDays, todayIso)
  const made =
    type === 'summary'
      ? summaryBrief(pack, win, w)
      : type === 'readiness'
        ? readinessBrief(pack)
        : type === 'performance'
          ? performanceBrief(pack, w)
          : type === 'session'
            ? sessionBrief(pack, win)
            : progressionBrief(pack, todayIso)
  return {
    type,
    athleteName: pack.name && pack.name !== '' ? pack.name : NA,
    windowDays,
    dateRange: win.dateRange,
    facts: made.facts,
    text: made.lines.join('\n'),
    dataPoints: win.sessions.length,
  }
}

// ---------------------------------------------------------------------------------------------
// Prompt

export const SYSTEM_PROMPT =
  'You are an experienced strength & conditioning coach. You analyze already-computed training data and give practical guidance. Use only the numbers provided: do not calculate, estimate, or invent values that are not present.'

const INSTRUCTIONS: Record<BriefType, string> = {
  summary:
    "Based on the data above, write a summary of the athlete's state over the period, covering: 1) what was done (volume, frequency, consistency); 2) cardio/strength balance; 3) body-weight trend over the period if available; 4) overall trend.",
  readiness:
    'Based on the data above, assess whether the athlete should push or recover, covering: 1) HRV readiness; 2) load (CTL/ATL/TSB) and freshness; 3) ACWR risk; 4) an actionable recommendation.',
  performance:
    'Based on the data above, analyze the progression of performance, covering: 1) cardio (VO2max/records); 2) strength (tracked exercises); 3) VBT if available; 4) body-weight/body-composition trend if available; 5) what improves and what stalls.',
  progression:
    "Based on the data above, explain how to vary this athlete's training load over the coming weeks, covering: 1) which load phase the twin proposes and why; 2) how the weekly load should move, week by week, and which weeks ask for load the athlete has not carried recently; 3) which limits shaped the proposal and where they come from; 4) what the coach should watch while applying it. If the data says the twin has no proposal, state that plainly and do not construct one.",
  session:
    'Based on the data above, prepare operational notes for the next session, covering: 1) what to propose given the current conditions; 2) what to be cautious about; 3) what to emphasize.',
}

export const OUTPUT_LANGUAGES: Readonly<Record<string, string>> = Object.freeze({
  en: 'English',
  it: 'Italian',
  es: 'Spanish',
  fr: 'French',
  de: 'German',
  zh: 'Simplified Chinese',
  ja: 'Japanese',
  ko: 'Korean',
  hi: 'Hindi',
  bn: 'Bengali',
  pt: 'Brazilian Portuguese',
  ru: 'Russian',
  id: 'Indonesian',
  tr: 'Turkish',
})

export function outputLanguage(locale: unknown): string {
  return typeof locale === 'string' && Object.prototype.hasOwnProperty.call(OUTPUT_LANGUAGES, locale) ? OUTPUT_LANGUAGES[locale] : 'English'
}

/** The user message of a report type; each {name} is filled once, values are not scanned again. */
export function buildPrompt(type: string, values: Record<string, unknown>): string {
  if (!Object.prototype.hasOwnProperty.call(INSTRUCTIONS, type)) throw new Error(`unknown prompt type: ${type}`)
  const template = [
    'ATHLETE: {athleteName}',
    'PERIOD: last {windowDays} days ({dateRange})',
    '',
    'DATA:',
    '{text}',
    '',
    INSTRUCTIONS[type as BriefType],
    'Write your answer in {outputLang}, in technical but accessible language. Use markdown. Max ~300 words.',
    'Base your answer EXCLUSIVELY on the data provided above. Do not invent or assume information that is not present.',
  ].join('\n')
  return template.replace(/\{(athleteName|windowDays|dateRange|text|outputLang)\}/g, (_m, name: string) => {
    const v = values[name]
    return v === null || v === undefined ? '' : String(v)
  })
}

// ---------------------------------------------------------------------------------------------
// Report store

const PREFIX = (vaultId: string) => `${vaultId}::think::`

export function reportKey(vaultId: string, type: string, windowDays: number): string {
  return `${vaultId}::think::${type}::${windowDays}`
}

export async function getReport(db: DbHandle, key: string): Promise<ReportRecord | undefined> {
  return (await db.get<ReportRecord>(STORES.analyses, key)) ?? undefined
}

export async function deleteReport(db: DbHandle, key: string): Promise<void> {
  await db.delete(STORES.analyses, key)
}

/** Stores a report under its key; the report it replaces is kept under an archive key first. */
export async function saveReport(db: DbHandle, record: ReportRecord): Promise<void> {
  const previous = await getReport(db, record.key)
  if (previous && !previous.archived) {
    const stamp = previous.generatedAt || record.generatedAt || record.key
    const archiveKey = `${previous.vaultId ?? record.vaultId}::think::arch::${previous.type ?? record.type}::${previous.windowDays ?? record.windowDays}::${stamp}`
    await db.put(STORES.analyses, { ...previous, key: archiveKey, archived: true })
  }
  await db.put(STORES.analyses, record)
}

/** Every report of the athlete (current and archived), newest first. */
export async function listReports(db: DbHandle, vaultId: string): Promise<ReportRecord[]> {
  const prefix = PREFIX(vaultId)
  const all = await db.getAll<ReportRecord>(STORES.analyses)
  return all
    .filter((r) => isObj(r) && typeof r.key === 'string' && r.key.startsWith(prefix))
    .sort((a, b) => {
      const x = String(a.generatedAt ?? '')
      const y = String(b.generatedAt ?? '')
      return x < y ? 1 : x > y ? -1 : 0
    })
}

// ---------------------------------------------------------------------------------------------
// Generation

export type GenerateResult =
  | { status: 'insufficient'; dataPoints: number }
  | { status: 'error'; error: string }
  | { status: 'ok'; record: ReportRecord }

export interface GenerateReportOptions {
  data: ThinkData
  type: string
  windowDays?: number
  locale?: string
  onToken?: (piece: string) => void
  signal?: AbortSignal
  provider?: LlmProvider
}

export const MIN_DATA_POINTS = 2

/** Writes one report with the language-model server and stores it. */
export async function generateReport(
  db: DbHandle,
  config: Partial<LlmConfig>,
  options: GenerateReportOptions,
): Promise<GenerateResult> {
  const provider = options.provider ?? getProvider(config.provider)
  const windowDays = options.windowDays ?? DEFAULT_WINDOW_DAYS
  // A window the brief would round or replace would store the report under another window's key.
  if (!isWindowDays(windowDays)) return { status: 'error', error: BAD_WINDOW }
  const pack = options.data
  const brief = buildBrief(options.type, pack, { windowDays, todayIso: pack.todayIso })
  if (brief.dataPoints < MIN_DATA_POINTS) return { status: 'insufficient', dataPoints: brief.dataPoints }
  const prompt = buildPrompt(options.type, {
    athleteName: brief.athleteName,
    windowDays: brief.windowDays,
    dateRange: brief.dateRange,
    text: brief.text,
    outputLang: outputLanguage(options.locale),
  })
  let markdown: string
  try {
    markdown = await provider.generate(config, {
      system: SYSTEM_PROMPT,
      prompt,
      model: config.model,
      onToken: options.onToken,
      signal: options.signal,
    })
  } catch (err) {
    return { status: 'error', error: err instanceof Error ? err.message : String(err) }
  }
  // An answer without text is a failed answer: nothing is stored and the previous report stays.
  if (typeof markdown !== 'string' || !markdown.trim()) return { status: 'error', error: EMPTY_ANSWER }
  const record: ReportRecord = {
    key: reportKey(pack.vaultId, options.type, brief.windowDays),
    vaultId: pack.vaultId,
    type: options.type,
    windowDays: brief.windowDays,
    markdown,
    briefText: brief.text,
    model: typeof config.model === 'string' && config.model ? config.model : null,
    generatedAt: new Date().toISOString(),
    dataFingerprint: reportFingerprint(pack, brief.windowDays),
  }
  await saveReport(db, record)
  return { status: 'ok', record }
}
