// Pairing codes and passphrases of the quick link, drawn from the platform's cryptographic generator.
import { DEFAULT_NET_CONFIG } from '../net'

export const PAIRING_ALPHABET = 'ABCDEFGHJKMNPQRSTUVWXYZ23456789'
const URL_SAFE = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_'

type RandomBytes = (n: number) => Uint8Array
const cryptoBytes: RandomBytes = (n) => crypto.getRandomValues(new Uint8Array(n))

/** Six characters without I, L, O, 0, 1; bytes of 248 and above are drawn again so none is favoured. */
export function newPairingCode(random: RandomBytes = cryptoBytes): string {
  let out = ''
  while (out.length < 6) {
    const b = random(1)[0]
    if (b >= 248) continue
    out += PAIRING_ALPHABET[b % 31]
  }
  return out
}

/** 16 characters of the URL-safe base64 alphabet, one per random byte (its low six bits). */
export function newLinkPassphrase(random: RandomBytes = cryptoBytes): string {
  return Array.from(random(16), (b) => URL_SAFE[b & 63]).join('')
}

/** The phone app's address with the code and the passphrase as query values. */
export function buildQuickLink(code: string, passphrase: string, baseUrl: string = DEFAULT_NET_CONFIG.phoneAppUrl): string {
  return `${baseUrl}?sync=${encodeURIComponent(code)}&k=${encodeURIComponent(passphrase)}`
}
