// A TCP proxy on loopback between a workstation and its main, for tests of lost replies. It
// forwards both ways unchanged; once armed with cutNextReply(), the first bytes the main sends
// after the workstation's next bytes are not forwarded: both sides are closed instead, so the
// main has answered (and committed) while the workstation gets no reply at all. cutNextReply(n)
// cuts the next n replies so (the client's reconnect included).
//
//   const proxy = await startProxy({ port: mainPort })   // host defaults to 127.0.0.1
//   proxy.port                                            // where the workstation connects
//   proxy.cutNextReply()                                  // arm for one cut (or n)
//   proxy.cutNow()                                        // close every connection at once
//   proxy.cuts                                            // cuts done so far
//   proxy.connections                                     // connections taken so far
//   await proxy.close()
import net from 'node:net'

export function startProxy({ host = '127.0.0.1', port, listenHost = '127.0.0.1' }) {
  let armed = 0
  let cuts = 0
  let connections = 0
  const sockets = new Set()
  const server = net.createServer((client) => {
    connections += 1
    const upstream = net.connect({ host, port })
    sockets.add(client)
    sockets.add(upstream)
    let requestSeen = false
    const closeBoth = () => {
      client.destroy()
      upstream.destroy()
      sockets.delete(client)
      sockets.delete(upstream)
    }
    client.on('data', (chunk) => {
      if (armed > 0) requestSeen = true
      upstream.write(chunk)
    })
    upstream.on('data', (chunk) => {
      if (armed > 0 && requestSeen) {
        armed -= 1
        cuts += 1
        closeBoth()
        return
      }
      client.write(chunk)
    })
    client.on('error', closeBoth)
    upstream.on('error', closeBoth)
    client.on('close', closeBoth)
    upstream.on('close', closeBoth)
  })
  return new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(0, listenHost, () => {
      resolve({
        port: server.address().port,
        get cuts() {
          return cuts
        },
        get connections() {
          return connections
        },
        cutNextReply(n = 1) {
          armed = n
        },
        /** Closes both sides of every connection now: a request in flight gets no reply. */
        cutNow() {
          cuts += 1
          for (const s of sockets) s.destroy()
          sockets.clear()
        },
        close() {
          for (const s of sockets) s.destroy()
          return new Promise((done) => server.close(() => done()))
        },
      })
    })
  })
}
