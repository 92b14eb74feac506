// The failures of the vault and backup readers. Each is an Error whose `message` and `code` are the
// code text, so that screens can map either to a message.

export const VAULT_ERRORS = Object.freeze({
  MALFORMED: 'vault/malformed',
  BAD_SCHEMA: 'vault/bad-schema',
  UNSUPPORTED_VERSION: 'vault/unsupported-version',
  BAD_PASSPHRASE: 'vault/bad-passphrase',
  BAD_CHECKSUM: 'vault/bad-checksum',
} as const)

export type VaultErrorCode = (typeof VAULT_ERRORS)[keyof typeof VAULT_ERRORS]

export class VaultError extends Error {
  readonly code: VaultErrorCode
  /** The file's `schemaVersion`, on "vault/unsupported-version" only. */
  declare readonly observedSchemaVersion?: unknown

  constructor(code: VaultErrorCode, observedSchemaVersion?: unknown) {
    super(code)
    this.name = 'VaultError'
    this.code = code
    if (code === VAULT_ERRORS.UNSUPPORTED_VERSION) {
      Object.defineProperty(this, 'observedSchemaVersion', { value: observedSchemaVersion, enumerable: true })
    }
  }
}

export function isVaultError(e: unknown): e is VaultError {
  return e instanceof VaultError
}

/** A writer's refusal: the file's text would be larger than the readers take. */
export const VAULT_TOO_LARGE = 'vault/too-large'

/**
 * Thrown before anything is written when the file's text (an encrypted file's decrypted text) would
 * pass `maxTextBytes`: the page could not read it back. `textBytes` is null when the text could
 * not even be built.
 */
export class VaultTooLarge extends Error {
  readonly code = VAULT_TOO_LARGE

  constructor(
    readonly textBytes: number | null,
    readonly maxTextBytes: number,
  ) {
    super(VAULT_TOO_LARGE)
    this.name = 'VaultTooLarge'
  }
}
