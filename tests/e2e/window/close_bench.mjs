// How long the window takes to close (SIGTERM, the same exit path as closing the window, until
// the process has ended), five starts each: without the entrance server, and with it on
// (loopback) holding an idle connection, as a tablet that has connected but not asked yet.
// A figure, not a test: run it by hand under Xvfb.
//
//   xvfb-run -a -s "-screen 0 1600x1000x24" node tests/e2e/window/close_bench.mjs build/qv-bravon-window-test
import net from 'node:net'
import { runWindow, windowTestExe } from './run_window.mjs'

const exe = windowTestExe('close_bench')
const RUNS = 5
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

async function closeOnce(tablet) {
  let child
  let socket = null
  let asked = 0
  let ready
  const atReady = new Promise((r) => (ready = r))
  const run = runWindow(exe, {
    label: 'close',
    script: 'close_checks.js',
    env: { QV_TEST_TABLET: tablet ? '1' : '', QV_TEST_INGRESSI_LOOPBACK: '1' },
    onStart: (c) => (child = c),
    onOutput: (text) => {
      const m = /QV_CLOSE_READY (\{[^}]*\})/.exec(text)
      if (m) ready(JSON.parse(m[1]))
    },
  })
  const state = await Promise.race([atReady, run.then(() => null)])
  if (state && tablet) {
    if (!state.porta) throw new Error('the entrance server did not start')
    socket = net.connect(state.porta, '127.0.0.1')
    socket.on('error', () => {})
    await new Promise((r) => socket.once('connect', r))
  }
  await new Promise((r) => setTimeout(r, 500))
  asked = Date.now()
  child.kill('SIGTERM')
  await run
  socket?.destroy()
  return Date.now() - asked
}

for (const tablet of [false, true]) {
  const times = []
  for (let i = 0; i < RUNS; i++) times.push(await closeOnce(tablet))
  console.log(`close ${tablet ? 'with the entrance server and an idle connection' : 'without the entrance server'}: median ${median(times)} ms (${times.join(', ')})`)
}
