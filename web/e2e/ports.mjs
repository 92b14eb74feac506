// Ports of 127.0.0.1 for servers the tests switch on. A port free when picked can be taken by
// another process (another test's server, or any program's outgoing connection, which draws its
// local port from the same range) before the server binds it, so a start on a picked port is
// tried again on a new one when it failed only because the port was taken.
import { createServer } from 'node:net'

/** A TCP port of 127.0.0.1 free right now. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer()
    s.once('error', reject)
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => resolve(port))
    })
  })
}

/** The texts of a start that failed because the port was taken. */
const TAKEN = /porta occupata|portBusy|EADDRINUSE/

/**
 * Runs start(port) on a port free when picked; when it throws because another process took the
 * port first (an error whose text says so), again on a new one, at most `tries` times in all.
 * Answers { port, result } with start's result.
 */
export async function onFreePort(start, tries = 5) {
  for (let attempt = 1; ; attempt++) {
    const port = await freePort()
    try {
      return { port, result: await start(port) }
    } catch (e) {
      if (attempt >= tries || !TAKEN.test(`${e?.code ?? ''} ${e?.message ?? e}`)) throw e
    }
  }
}
