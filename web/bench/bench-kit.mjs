// What every benchmark script reads and prints alike: its command-line values, its medians, the
// headless Chromium it drives and the application's page in it.
import { readFileSync, writeFileSync } from 'node:fs'

/** The value after `--name` on the command line, else `fallback`. */
export function arg(name, fallback) {
  const i = process.argv.indexOf(`--${name}`)
  return i > 0 && process.argv[i + 1] ? process.argv[i + 1] : fallback
}

/** The median of `xs`: the middle value, or the mean of the two middle ones. */
export function median(xs) {
  const s = [...xs].sort((a, b) => a - b)
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2
}

/** The resident size of `bridge`'s process (from `startBridge`) and its peak, in bytes; `reset` starts a new peak first. */
export function bridgeMemory(bridge, reset = false) {
  if (reset) writeFileSync(`/proc/${bridge.pid}/clear_refs`, '5')
  const status = readFileSync(`/proc/${bridge.pid}/status`, 'utf8')
  const kb = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)[1]) * 1024
  return { rss: kb('VmRSS'), peak: kb('VmHWM') }
}

/**
 * Chromium's headless shell with the flags of the browser tests. Loaded here, on first use:
 * the benches without a browser never load it.
 */
export async function launchChromium() {
  const [{ chromium }, { chromiumLaunch }] = await Promise.all([import('playwright-core'), import('../e2e/harness.mjs')])
  return chromium.launch(chromiumLaunch())
}

/**
 * Moves `page` to `hash` and answers the milliseconds until an element matching `ready` is there
 * and painted; fails after `limitMs`.
 */
export function showPage(page, hash, ready, limitMs = 120_000) {
  return page.evaluate(
    ({ hash, ready, limitMs }) =>
      new Promise((resolve, reject) => {
        const t = performance.now()
        location.hash = hash
        const limit = t + limitMs
        const check = () => {
          if (location.hash === hash && document.querySelector(ready)) requestAnimationFrame(() => resolve(performance.now() - t))
          else if (performance.now() > limit) reject(new Error(`${ready} not shown within ${limitMs / 1000} s`))
          else requestAnimationFrame(check)
        }
        check()
      }),
    { hash, ready, limitMs },
  )
}

/**
 * The application's page in Italian, served by `bridge` (from `startBridge`) to a new context of
 * `browser` at 1400x900, once its shell is drawn. `clock`: the page's clock starts there; `init`: a
 * script run in the page before the application's own.
 */
export async function appPage(browser, bridge, { clock, init } = {}) {
  const { shellReplacement } = await import('../e2e/harness.mjs')
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } })
  if (clock) await context.clock.install({ time: clock })
  await context.addInitScript(shellReplacement)
  if (init) await context.addInitScript(init)
  await context.addInitScript(() => localStorage.setItem('qv-locale', 'it'))
  const page = await context.newPage()
  await page.goto(`${bridge.url}/`, { waitUntil: 'load' })
  await page.waitForSelector('[data-testid="app-shell"]')
  return { context, page }
}

/** An `init` for `appPage`: watches the page's long tasks; `window.__longest()` answers the longest since the last call. */
export function watchTasks() {
  let longest = 0
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) longest = Math.max(longest, e.duration)
  }).observe({ type: 'longtask' })
  window.__longest = () => {
    const l = longest
    longest = 0
    return l
  }
}

/**
 * A meter of steps in `page` (of `context`, opened with `init: watchTasks`): `step(work)` runs
 * `work` and answers the milliseconds it took, the page's longest task in it and the JS heap at its
 * highest above the start, in MiB (sampled every 50 ms through the DevTools protocol). `settleMs`:
 * how long the page waits after the work, so that the observer is told of its last long tasks.
 */
export async function stepMeter(context, page, { settleMs = 0 } = {}) {
  const cdp = await context.newCDPSession(page)
  await cdp.send('Performance.enable')
  const heapMiB = async () => (await cdp.send('Performance.getMetrics')).metrics.find((x) => x.name === 'JSHeapUsedSize').value / 1048576
  return async function step(work) {
    await cdp.send('HeapProfiler.collectGarbage').catch(() => {})
    const heap0 = await heapMiB()
    let peak = heap0
    let sampling = true
    const sampler = (async () => {
      while (sampling) {
        peak = Math.max(peak, await heapMiB().catch(() => peak))
        await new Promise((r) => setTimeout(r, 50))
      }
    })()
    await page.evaluate(() => window.__longest())
    const t = performance.now()
    try {
      await work()
      const time = performance.now() - t
      if (settleMs > 0) await page.evaluate((ms) => new Promise((done) => setTimeout(done, ms)), settleMs)
      return { time, longest: await page.evaluate(() => window.__longest()), heap: peak - heap0 }
    } finally {
      sampling = false
      await sampler
    }
  }
}
