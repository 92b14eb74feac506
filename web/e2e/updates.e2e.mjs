// Self-update end to end: a copy of qv-ipc-bridge in a temporary folder, with a public key of the
// test's own, asks a feed served on 127.0.0.1 by this test. The package is a small shell script,
// served slowly so that progress shows; once installed, the bridge restarts into it with its own
// arguments, and the script writes them down. A package with a bad signature leaves the copy as it was.
import assert from 'node:assert/strict'
import { spawn, execFileSync } from 'node:child_process'
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { buildDir, test } from './harness.mjs'

// The feed offers the release after this build's own version.
const CURRENT = JSON.parse(readFileSync(new URL('../package.json', import.meta.url), 'utf8')).version
const NEXT = CURRENT.replace(/\d+$/, (patch) => String(Number(patch) + 1))

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

/** A key pair and signatures made by the minisign tool in `dir`. */
function minisign(dir) {
  const key = (name) => {
    execFileSync('minisign', ['-G', '-W', '-f', '-p', join(dir, `${name}.pub`), '-s', join(dir, `${name}.key`)], {
      stdio: 'ignore',
    })
    return readFileSync(join(dir, `${name}.pub`)).toString('base64')
  }
  // The trusted comment binds the signature to one release: version, platform, file name.
  const sign = (name, file, platform) => {
    const comment = `versione:${NEXT}\tpiattaforma:${platform}\tfile:pacchetto`
    execFileSync('minisign', ['-S', '-s', join(dir, `${name}.key`), '-m', file, '-x', `${file}.minisig`, '-t', comment], {
      stdio: ['ignore', 'ignore', 'ignore'],
    })
    return readFileSync(`${file}.minisig`).toString('base64')
  }
  return { key, sign }
}

/** Feed and package on 127.0.0.1; the package goes out in 16 pieces 150 ms apart. */
async function feedServer(packageBytes, firma) {
  const server = createServer(async (req, res) => {
    const port = server.address().port
    if (req.url === '/1/latest.json') {
      res.setHeader('Content-Type', 'application/json')
      res.end(
        JSON.stringify({
          versione: NEXT,
          note: 'Correzioni',
          data: '2026-12-01T23:30:00-05:00',
          pacchetti: {
            'linux-x86_64': { url: `http://127.0.0.1:${port}/pacchetto`, firma: firma['linux-x86_64'] },
            'linux-aarch64': { url: `http://127.0.0.1:${port}/pacchetto`, firma: firma['linux-aarch64'] },
          },
        }),
      )
      return
    }
    if (req.url === '/pacchetto') {
      res.setHeader('Content-Length', String(packageBytes.length))
      const piece = Math.ceil(packageBytes.length / 16)
      for (let i = 0; i < packageBytes.length; i += piece) {
        if (res.destroyed) return
        res.write(packageBytes.subarray(i, i + piece))
        await sleep(150)
      }
      res.end()
      return
    }
    res.statusCode = 404
    res.end()
  })
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  return { base: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() }
}

/** Starts the copy of the bridge; resolves its address once it has printed its port. */
function startCopy(exe, dir, key, base) {
  const env = { ...process.env, HOME: join(dir, 'home'), QV_AGGIORNAMENTI_BASE: base }
  for (const [name, sub] of [['XDG_DATA_HOME', 'data'], ['XDG_CONFIG_HOME', 'config'], ['XDG_CACHE_HOME', 'cache']]) {
    env[name] = join(dir, sub)
  }
  for (const d of ['home', 'data', 'config', 'cache']) mkdirSync(join(dir, d), { recursive: true })
  const child = spawn(exe, ['--port', '0', '--update-key', key], { env, stdio: ['ignore', 'pipe', 'pipe'] })
  let err = ''
  child.stderr.on('data', (d) => (err += d))
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no port: ${err}`)), 15000)
    let out = ''
    child.stdout.on('data', (d) => {
      out += d
      const nl = out.indexOf('\n')
      if (nl < 0) return
      clearTimeout(timer)
      resolve({ url: `http://127.0.0.1:${Number(out.slice(0, nl))}`, child, stderr: () => err })
    })
  })
}

async function scenario(context, { goodSignature }) {
  const dir = mkdtempSync(join(tmpdir(), 'qv-upd-'))
  let copy = null
  let feed = null
  try {
    mkdirSync(join(dir, 'app'))
    const exe = join(dir, 'app', 'qv-ipc-bridge')
    copyFileSync(join(buildDir, 'qv-ipc-bridge'), exe)
    chmodSync(exe, 0o755)
    const before = readFileSync(exe)
    const ran = join(dir, 'ran.txt')
    const script = Buffer.from(`#!/bin/sh\nprintf '%s\\n' "$@" > '${ran}'\nexit 0\n${'#'.repeat(60)}\n`.padEnd(64 * 1024, '#'))
    writeFileSync(join(dir, 'pacchetto'), script)
    const m = minisign(dir)
    const key = m.key('buona')
    m.key('altra')
    const firma = {}
    for (const platform of ['linux-x86_64', 'linux-aarch64'])
      firma[platform] = m.sign(goodSignature ? 'buona' : 'altra', join(dir, 'pacchetto'), platform)
    feed = await feedServer(script, firma)
    copy = await startCopy(exe, dir, key, feed.base)

    await context.addInitScript(() => localStorage.setItem('qv-locale', 'it'))
    const page = await context.newPage()
    await page.goto(copy.url + '/', { waitUntil: 'load' })
    const band = page.locator('[data-testid="update-banner"]')
    // The silent check runs 5 s after start.
    await band.getByText(`È disponibile quorvi Bravon ${NEXT}.`).waitFor({ timeout: 15000 })
    await page.locator('[data-test="aggiorna"]').click()
    await band.getByText(`Scarico e installo la versione ${NEXT}`, { exact: false }).waitFor({ timeout: 5000 })
    if (goodSignature) {
      await band.getByText(/\d+%/).waitFor({ timeout: 5000 })
      for (let i = 0; i < 150 && !existsSync(ran); i++) await sleep(100)
      assert.ok(existsSync(ran), `the installed program never ran\n${copy.stderr()}`)
      await sleep(200)
      assert.equal(readFileSync(ran, 'utf8'), `--port\n0\n--update-key\n${key}\n`)
      assert.deepEqual(readFileSync(exe), script)
    } else {
      await band.getByText("L'aggiornamento non è andato a buon fine: riprova.").waitFor({ timeout: 15000 })
      assert.ok(!existsSync(ran))
      assert.ok(readFileSync(exe).equals(before), 'the copy changed')
      assert.deepEqual(
        (await import('node:fs')).readdirSync(join(dir, 'app')),
        ['qv-ipc-bridge'],
        'a temporary file was left',
      )
    }
  } finally {
    if (copy && copy.child.exitCode === null) copy.child.kill('SIGKILL')
    feed?.close()
    rmSync(dir, { recursive: true, force: true })
  }
}

test('the band offers the update, shows progress and the bridge restarts into the new program', async ({ context }) => {
  await scenario(context, { goodSignature: true })
})

test('a package with a bad signature is refused and the program stays as it was', async ({ context }) => {
  await scenario(context, { goodSignature: false })
})
