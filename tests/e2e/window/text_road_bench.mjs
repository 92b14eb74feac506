// A week-long session (604,800 samples and as many GPS points, about 100 MiB of JSON) written and
// read in the real window, by value (`invoke`: the bridge writes the message's JSON and reads the
// answer's whole) and on the text road (`invokeText`: the page's text in parts, the call and its
// answer in messages of a few MiB), with the page's longest task in each (a 4-ms timer's largest
// gap) beside the page's bare JSON.stringify and JSON.parse of the same document in the same run.
// A figure, not a test: run it by hand under Xvfb.
//
//   xvfb-run -a -s "-screen 0 1600x1000x24" node tests/e2e/window/text_road_bench.mjs build/qv-bravon-window-test
import { runWindow, windowTestExe } from './run_window.mjs'

const exe = windowTestExe('text_road_bench')
const run = await runWindow(exe, { label: 'text-road', script: 'text_road_checks.js', timeoutMs: 600_000 })
const r = run.report
if (!r || r.error) {
  console.error(`text_road_bench: no figures (${r ? r.error : `exit ${run.exit}`})`)
  process.exit(1)
}
const ms = (t) => `${t} ms`.padStart(9)
console.log(`bare JSON.stringify ${ms(r.bareStringify)}, JSON.parse ${ms(r.bareParse)}, the parts joined ${ms(r.join)}`)
for (const [name, x] of [['write by value', r.valuePut], ['write as text', r.textPut], ['read by value', r.valueGet], ['read as text', r.textGet]]) {
  console.log(`${name.padEnd(15)} ${ms(x.total)}, longest task ${ms(x.longest)}${x.parts ? `, ${x.parts} parts` : ''}`)
}
console.log(`longest task / bare: write by value ${(r.valuePut.longest / r.bareStringify).toFixed(2)}x, as text ${(r.textPut.longest / r.bareStringify).toFixed(2)}x; read by value ${(r.valueGet.longest / r.bareParse).toFixed(2)}x, as text ${(r.textGet.longest / r.bareParse).toFixed(2)}x`)
