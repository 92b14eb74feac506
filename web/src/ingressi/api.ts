// Client of the entrance-server commands, and the pure helpers of the entrance panel.
import { getInvoke } from '@/ipc'
import { plans } from '@/gym/api'

export interface Rifiuto {
  ip: string
  n: number
  bloccato: boolean
}

export interface StatoIngressi {
  attivo: boolean
  porta: number
  indirizzi: string[]
  errore: string | null
  tipoErrore: string | null
  impronta: string | null
  rifiuti: Rifiuto[]
  finestraAperta: boolean
  /** While this computer's clock reads before this version of the program could exist: what it reads and the day the program was built (Unix seconds). */
  orologio?: { segna: number; programma: number } | null
  /** While the certificate authority starts after the date this computer reads (made, by an earlier version, while the clock was ahead): what it reads and the authority's start (Unix seconds). */
  radiceFutura?: { segna: number; radice: number } | null
  scadenzaCertificato: string | null
  scadenzaRadice: string | null
}

export interface Collegamento {
  url: string
  urls: string[]
  scade: number
  impronta: string
}

export interface Dispositivo {
  id: number
  name: string
  pairedAt: string | null
  lastSeenAt: string | null
  revokedAt: string | null
  clockSkewSeconds: number | null
  rejectedCount: number
  needsPairing: boolean
  kind: string
  appVersion: string | null
  ip: string | null
}

export interface CertificatoBravon {
  derBase64: string
  impronta: string
  scadenza: string
}

export type CrmSettings = Record<string, unknown> & {
  checkinPinEnabled?: boolean
  checkinAttendanceEnabled?: boolean
  checkinTabletEnabled?: boolean
  checkinPort?: number
}

const call = <T>(cmd: string, args: Record<string, unknown> = {}) => getInvoke()<T>(cmd, args)

export const ingressi = Object.freeze({
  stato: () => call<StatoIngressi>('ingressi_stato'),
  imposta: (attivo: boolean) => call<StatoIngressi>('ingressi_imposta', { attivo }),
  collega: () => call<Collegamento>('ingressi_collega'),
  chiudiCollegamento: () => call<null>('ingressi_chiudi_collegamento'),
  dispositivi: () => call<Dispositivo[]>('ingressi_dispositivi'),
  scollega: (id: number) => call<null>('ingressi_scollega', { id }),
  rigeneraCertificato: () => call<StatoIngressi>('ingressi_rigenera_certificato'),
  rigeneraRadice: () => call<StatoIngressi>('ingressi_rigenera_radice'),
  certificato: () => call<CertificatoBravon>('ingressi_certificato'),
  settingsGet: () => plans.settingsGet<CrmSettings>(),
  settingsSet: (settings: CrmSettings) => plans.settingsSet<CrmSettings>(settings),
})

export const PORTA_PREDEFINITA = 8787
export const CA_FILE = 'quorvi-bravon.crt'
export const CA_MEDIA_TYPE = 'application/x-x509-ca-cert'
export const SCARTO_MAX_S = 120

/** The port typed in the field, or null when it is not 1024-65535 written in decimal digits. */
export function portaValida(testo: string): number | null {
  const s = testo.trim()
  if (!/^[0-9]+$/.test(s)) return null
  const n = Number(s)
  return n >= 1024 && n <= 65535 ? n : null
}

/** Seconds left on a pairing window: never below 0. */
export function restante(scade: number, oraMs: number): number {
  return Math.max(0, scade - Math.floor(oraMs / 1000))
}

/** m:ss */
export function tempo(secondi: number): string {
  return `${Math.floor(secondi / 60)}:${String(secondi % 60).padStart(2, '0')}`
}

/** "address:port" of a link: the text between its second and third slash. */
export function host(url: string): string {
  return url.split('/')[2] ?? url
}

/** The clock line of a device: null within the limit or without a reading. */
export function orologio(skew: number | null | undefined): { chiave: 'clockBehind' | 'clockAhead'; n: number } | null {
  if (typeof skew !== 'number' || !Number.isFinite(skew) || Math.abs(skew) <= SCARTO_MAX_S) return null
  return { chiave: skew > 0 ? 'clockBehind' : 'clockAhead', n: Math.round(Math.abs(skew) / 60) }
}

/** Standard Base64 to bytes. */
export function base64Bytes(b64: string): Uint8Array<ArrayBuffer> {
  const bin = atob(b64)
  const out = new Uint8Array(new ArrayBuffer(bin.length))
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i)
  return out
}

/**
 * A reload whose answer is dropped when a newer reload or a direct update came after it started:
 * a reload begun before a revocation must not show the revoked device again.
 */
export function ultimaRisposta() {
  let generazione = 0
  return {
    /** Starts a reload; `applica` runs with its answer only while it is still the latest. */
    async carica<T>(leggi: () => Promise<T>, applica: (v: T) => void): Promise<void> {
      const mia = ++generazione
      const v = await leggi()
      if (mia === generazione) applica(v)
    },
    /** A direct update supersedes every reload still running. */
    supera(): void {
      generazione++
    },
  }
}
