// The language-model server reached from the real window: a small server on 127.0.0.1 (port 0)
// answers CORS preflights, the version probe and a streamed chat, whose second piece it sends once
// the page has shown the first; the page script (llm_checks.js) probes it and generates a Think
// Center report. Checks from outside that the
// requests came from the application's origin, preflight first.
//
//   node llm_test.mjs <qv-bravon-window-test>
import { createServer } from 'node:http'
import { printChecks, runWindow, windowTestExe } from './run_window.mjs'

const exe = windowTestExe('llm_test')
const seen = []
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
const pairs = [
  ['/api/version', ['OPTIONS', 'GET']],
  ['/api/chat', ['OPTIONS', 'POST']],
]
for (const [path, want] of pairs) {
  if (JSON.stringify(of(path)) === JSON.stringify(want)) console.log(`ok   llm: ${path} preflight answered, then ${want[1]}`)
  else {
    failures++
    console.error(`FAIL llm: ${path} requests ${JSON.stringify(of(path))}, expected ${JSON.stringify(want)}`)
  }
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
