// The check-in card's derived texts: the QR payload, the image's file name, the ready-made messages
// and their links, and the printable card.
import { escapeHtml } from '@/services/html'
import type { Codes, Member } from './types'

export const QR_PREFIX = 'qvb1:'
/** Rendering of the QR image: one module of quiet zone, 240 px wide. */
export const QR_OPTIONS = Object.freeze({ margin: 1, width: 240 })

type Names = Pick<Member, 'firstName' | 'lastName'>

export function displayName(m: Names): string {
  return `${m.firstName ?? ''} ${m.lastName ?? ''}`.trim()
}

/**
 * What a file name cannot hold on the systems a saved image may travel to (a USB stick, another
 * computer): the path separators, the characters Windows refuses and the control characters.
 */
const NOT_IN_FILE_NAMES = /[\/\\:*?"<>|\u0000-\u001f\u007f]/gu

/**
 * qr-<last>-<first>.png, lower case, every run of white space one "-", and every character a file
 * name cannot hold one "_": a name with "/" keeps both its parts.
 */
export function qrFileName(m: Names): string {
  return `qr-${m.lastName ?? ''}-${m.firstName ?? ''}.png`.toLowerCase().replace(/\s+/gu, '-').replace(NOT_IN_FILE_NAMES, '_')
}

/** The QR code of a check-in code as a PNG data URL; the library is fetched on first use. */
export async function renderQr(code: string): Promise<string> {
  const { toDataURL } = await import('qrcode')
  return toDataURL(QR_PREFIX + code, { ...QR_OPTIONS })
}

type Translate = (key: string, named?: Record<string, unknown>) => string

/** The greeting with the code; the PIN line only while the PIN switch is on and there is a PIN. */
export function checkinMessage(t: Translate, m: Names, codes: Codes | null, pinEnabled: boolean): string {
  let text = t('crm.checkin.message', { nome: m.firstName ?? '', palestra: '' })
  if (pinEnabled && codes?.pin) text += `\n${t('crm.checkin.messagePin', { pin: codes.pin })}`
  return text
}

/** Click-to-chat link of a phone number (international prefix "00" or "+" dropped), or null. */
export function whatsappLink(phone: string | null | undefined, message: string): string | null {
  let p = String(phone ?? '').trim()
  if (p.startsWith('00')) p = p.slice(2)
  const digits = p.replace(/\D/gu, '')
  if (!digits) return null
  return `https://wa.me/${digits}?text=${encodeURIComponent(message)}`
}

/**
 * mailto link with subject and body, or null without an address. The address is percent-encoded
 * ("@" kept), so that an address typed with "?", "&" or "#" cannot add recipients or headers.
 */
export function mailtoLink(email: string | null | undefined, subject: string, message: string): string | null {
  const address = String(email ?? '').trim()
  if (!address) return null
  const to = encodeURIComponent(address).replace(/%40/gu, '@')
  return `mailto:${to}?subject=${encodeURIComponent(subject)}&body=${encodeURIComponent(message)}`
}

export { escapeHtml }

export interface CardContent {
  name: string
  image: string
  /** The PIN line's label and PIN; null when it is not printed. */
  pin: { label: string; value: string } | null
}

/**
 * The printable card, a complete HTML document. The name and the PIN line wrap wherever they must
 * (a long unbroken name breaks between letters), so that every letter prints on the page and the
 * card is never shrunk to a wider line.
 */
export function printCardHtml({ name, image, pin }: CardContent): string {
  const n = escapeHtml(name)
  const pinLine = pin ? `<p>${escapeHtml(pin.label)}: <b>${escapeHtml(pin.value)}</b></p>` : ''
  return (
    '<!DOCTYPE html><html><head><meta charset="utf-8">' +
    `<title>${n}</title>` +
    '<style>body{font-family:sans-serif;text-align:center;margin:40px}' +
    'h1,p{overflow-wrap:anywhere;word-break:break-word}' +
    'h1{font-size:28px;margin:0 0 16px}img{width:260px;height:260px}p{font-size:22px;margin:12px 0}</style>' +
    `</head><body><h1>${n}</h1><img src="${escapeHtml(image)}" alt="QR">${pinLine}</body></html>`
  )
}

/** The bytes of a base64 data URL as a Blob of its media type; null when the URL is not one. */
export function dataUrlBlob(url: string): Blob | null {
  const m = /^data:([^;,]+)(?:;[^;,]*)*;base64,([A-Za-z0-9+/=]*)$/u.exec(url)
  if (!m) return null
  let text: string
  try {
    text = atob(m[2])
  } catch {
    return null
  }
  const bytes = new Uint8Array(text.length)
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i)
  return new Blob([bytes], { type: m[1] })
}
