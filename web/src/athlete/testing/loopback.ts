// Loopback ports for the tests that reach a language-model server over HTTP.
import { createServer } from 'node:http'
import type { AddressInfo } from 'node:net'

/** A port on the loopback address where nothing listens. */
export async function closedPort(): Promise<number> {
  const s = createServer()
  await new Promise<void>((r) => s.listen(0, '127.0.0.1', r))
  const p = (s.address() as AddressInfo).port
  await new Promise((r) => s.close(r))
  return p
}
