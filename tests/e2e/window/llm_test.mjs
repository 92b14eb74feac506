// The language-model server reached from the real window: a small server on 127.0.0.1 (port 0)
// answers CORS preflights, the version probe and three chats: a stream whose second piece it sends
// once the page has shown the first, a stream without end (the page stops it), and a 500 with the
// server's own text; the page script (llm_checks.js) probes it and generates Think Center
// reports. Checks from outside that the requests came from the application's origin, preflight
// first, and that the stopped stream's connection was let go.
//
//   node llm_test.mjs <qv-bravon-window-test>
import { createServer } from 'node:http'
import { printChecks, runWindow, windowTestExe } from './run_window.mjs'

const exe = windowTestExe('llm_test')
const seen = []
let chats = 0
let endlessClosed = false
// The page says on its console that it shows the stream's first piece.
let firstShown
const shown = new Promise((r) => (firstShown = r))
const FIRST_SHOWN_MS = 60_000
const server = createServer((req, res) => {
  const cors = {
    'Access-Control-Allow-Origin': req.headers.origin || '*',
    'Access-Control-Allow-Headers': 'content-type, authorization',
    'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
  }
  let body = ''
  req.on('data', (c) => (body += c))
  req.on('end', async () => {
    seen.push({ method: req.method, url: req.url, origin: req.headers.origin || null })
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors)
      return res.end()
    }
    if (req.url === '/api/version') {
      res.writeHead(200, { ...cors, 'Content-Type': 'application/json' })
      return res.end('{"version":"e2e"}')
    }
    if (req.url === '/api/chat' && ++chats === 2) {
      res.writeHead(200, { ...cors, 'Content-Type': 'application/x-ndjson' })
      const timer = setInterval(() => res.write(JSON.stringify({ message: { content: 'ancora ' } }) + '\n'), 20)
      return res.on('close', () => {
        clearInterval(timer)
        endlessClosed = true
      })
    }
    if (req.url === '/api/chat' && chats === 3) {
      res.writeHead(500, { ...cors, 'Content-Type': 'application/json' })
      return res.end('{"error":"internal boom from server"}')
    }
    if (req.url === '/api/chat') {
      res.writeHead(200, { ...cors, 'Content-Type': 'application/x-ndjson' })
      res.write(JSON.stringify({ message: { content: 'Prima parte' } }) + '\n')
      const waited = await Promise.race([shown.then(() => true), new Promise((r) => setTimeout(r, FIRST_SHOWN_MS, false))])
      if (!waited) console.error(`llm: the page did not say within ${FIRST_SHOWN_MS / 1000} s that it shows the first piece`)
      res.write(JSON.stringify({ message: { content: ' e seconda parte.' } }) + '\n')
      return res.end('{"done":true}\n')
    }
    res.writeHead(404, cors)
    res.end()
  })
})
await new Promise((r) => server.listen(0, '127.0.0.1', r))
const url = `http://127.0.0.1:${server.address().port}`

const run = await runWindow(exe, {
  label: 'llm',
  script: 'llm_checks.js',
  env: { QV_TEST_LLM_URL: url },
  timeoutMs: 120_000,
  onOutput: (text) => text.includes('QV_LLM_FIRST_SHOWN') && firstShown(),
})
server.closeAllConnections()
server.close()
let failures = printChecks('llm', run)
console.log(`llm: requests that reached the server: ${JSON.stringify(seen)}`)
const of = (path) => seen.filter((s) => s.url === path).map((s) => s.method)
// A preflight first; the browser may keep its answer for the later chats.
const pairs = [
  ['/api/version', 'GET', 1],
  ['/api/chat', 'POST', 3],
]
for (const [path, method, n] of pairs) {
  const got = of(path)
  if (got[0] === 'OPTIONS' && got.filter((m) => m === method).length === n && got.every((m) => m === 'OPTIONS' || m === method)) {
    console.log(`ok   llm: ${path} preflight answered, then ${n} ${method}`)
  } else {
    failures++
    console.error(`FAIL llm: ${path} requests ${JSON.stringify(got)}, expected a preflight and ${n} ${method}`)
  }
}
if (endlessClosed) console.log('ok   llm: the stopped stream\'s connection was let go')
else {
  failures++
  console.error('FAIL llm: the stream the page stopped is still open')
}
const origins = [...new Set(seen.map((s) => s.origin))]
if (origins.length === 1 && origins[0] && origins[0].startsWith('bravon:')) console.log(`ok   llm: every request from the application origin ${origins[0]}`)
else {
  failures++
  console.error(`FAIL llm: origins ${JSON.stringify(origins)}`)
}
if (run.consoleErrors.length) {
  failures++
  console.error(`FAIL llm: console errors of the page:\n  ${run.consoleErrors.map((e) => `${e.message} (${e.where})`).join('\n  ')}`)
}
process.exit(failures === 0 ? 0 : 1)
