// The member import screen's small helpers: the file as base64 for `tabella_leggi`, the column
// letters, the outcome the core answers per row, and the screen's fixed figures.

import type { ImportInput } from './columns'
import { MEMBER_KEYS } from '@/gym/members/memberForm'

export const CHECK_DELAY_MS = 250
export const PREVIEW_LIMIT = 200
export const FILE_ACCEPT = '.csv,.tsv,.txt,.xlsx,.xlsm,.xlsb,.xls,.ods'
export const PICK_EXTENSIONS = ['csv', 'tsv', 'txt', 'xlsx', 'xlsm', 'xlsb', 'xls', 'ods'] as const
/** The drop zone's label: every kind of file the reader takes, workbooks first. */
export const DROP_LABEL = ['xlsx', 'xlsm', 'xlsb', 'xls', 'ods', 'csv', 'tsv', 'txt'].map((e) => `.${e}`).join(' · ')
/** Bytes turned into one text at a time: spreading a larger slice into fromCharCode overflows the stack. */
export const SLICE_BYTES = 32768

/**
 * The fields of a member input in the order of the core's record: each row goes to the core as the
 * array of its values in this order, which its argument reader takes as it takes the object (at
 * 20,000 rows about half the text to write, send and read).
 */
export const INPUT_FIELDS = MEMBER_KEYS satisfies readonly (keyof ImportInput)[]

export const inputValues = (input: ImportInput) => INPUT_FIELDS.map((k) => input[k])

/** One row's judgement by crm_member_import_check / crm_member_import. */
export interface Outcome {
  status: 'new' | 'created' | 'duplicate' | 'invalid'
  id?: number
  by?: 'taxCode' | 'name'
  member?: number | null
  row?: number | null
  code?: string
  message?: string
}

/** 0 -> A, 25 -> Z, 26 -> AA: the column number in base 26 with the digits A to Z and no zero. */
export function columnLetter(index: number): string {
  let n = index + 1
  let out = ''
  while (n > 0) {
    const r = (n - 1) % 26
    out = String.fromCharCode(65 + r) + out
    n = Math.floor((n - 1) / 26)
  }
  return out
}

/** Standard base64 of the bytes: the binary text is built slice by slice, then encoded once. */
export function bytesToBase64(bytes: Uint8Array): string {
  let binary = ''
  for (let i = 0; i < bytes.length; i += SLICE_BYTES) {
    binary += String.fromCharCode(...bytes.subarray(i, i + SLICE_BYTES))
  }
  return btoa(binary)
}

/**
 * Standard base64 of a file. The browser's own reader encodes it (as a data: address, whose text
 * after the first comma is the base64) away from the page's thread: encoding 20 MB in the page
 * held it for a long moment. Without a reader, slice by slice as above.
 */
export async function fileToBase64(file: Blob): Promise<string> {
  if (typeof FileReader === 'undefined') return bytesToBase64(new Uint8Array(await file.arrayBuffer()))
  const url = await new Promise<string>((resolve, reject) => {
    const reader = new FileReader()
    reader.onload = () => resolve(String(reader.result))
    reader.onerror = () => reject(reader.error)
    reader.readAsDataURL(file)
  })
  return url.slice(url.indexOf(',') + 1)
}
