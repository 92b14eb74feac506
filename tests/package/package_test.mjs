// The Debian package, built by CPack into a temporary folder and checked from outside:
// lintian finds no error and no hardening missing, hardening-check and the program's code show it
// built with stack clash and control-flow protection, `dpkg-deb --contents` lists exactly the
// expected entries, the desktop entry and the AppStream metainfo validate, and the program
// extracted from the package (never installed into the system) starts on an Xvfb display of its
// own and paints its first page.
//   node package_test.mjs <build>/CPackConfig.cmake <file name of the .deb>
import { execFileSync, spawn } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { xvfbScreen } from '../e2e/window/xvfb_screen.mjs'

const [cpackConfig, debName] = process.argv.slice(2)
const APP_ID = 'app.quorvi.qv-bravon'
const ICON_SIZES = [16, 22, 24, 32, 48, 64, 128, 256, 512]
const FILES = [
  './usr/bin/qv-bravon',
  `./usr/share/applications/${APP_ID}.desktop`,
  `./usr/share/metainfo/${APP_ID}.metainfo.xml`,
  ...ICON_SIZES.map((s) => `./usr/share/icons/hicolor/${s}x${s}/apps/${APP_ID}.png`),
  `./usr/share/icons/hicolor/scalable/apps/${APP_ID}.svg`,
  './usr/share/doc/quorvi-bravon/copyright',
  './usr/share/doc/quorvi-bravon/changelog.gz',
  './usr/share/man/man1/qv-bravon.1.gz',
]

let failures = 0
function check(name, ok, detail = '') {
  if (ok) console.log(`ok   ${name}`)
  else {
    failures++
    console.error(`FAIL ${name}${detail ? `\n${detail}` : ''}`)
  }
}

function run(cmd, args, opts = {}) {
  try {
    return { ok: true, out: execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], ...opts }) }
  } catch (e) {
    return { ok: false, out: `${e.stdout ?? ''}${e.stderr ?? ''}`, status: e.status }
  }
}

const tmp = mkdtempSync(join(tmpdir(), 'qv-package-'))
const children = []
process.on('exit', () => {
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL')
  rmSync(tmp, { recursive: true, force: true })
})

try {
  // The package builds.
  const built = run('cpack', ['--config', cpackConfig, '-B', join(tmp, 'out')], { timeout: 300_000 })
  const deb = join(tmp, 'out', debName)
  check('the package builds', built.ok && existsSync(deb), built.out)
  if (!existsSync(deb)) process.exit(1)

  // Exactly the expected entries: the files, the folders above them, nothing else.
  const listing = run('dpkg-deb', ['--contents', deb]).out.trim().split('\n')
  const entries = listing.map((line) => {
    const [mode, owner] = line.split(/\s+/)
    return { mode, owner, path: line.slice(line.indexOf('./')).replace(/ -> .*$/, '') }
  })
  const folders = new Set()
  for (const f of FILES) {
    const parts = f.split('/')
    for (let i = 2; i < parts.length; i++) folders.add(`${parts.slice(0, i).join('/')}/`)
  }
  const expected = [...folders, ...FILES].sort()
  const actual = entries.map((e) => e.path).sort()
  check('the package holds exactly the expected entries', JSON.stringify(actual) === JSON.stringify(expected),
    `expected ${JSON.stringify(expected, null, 1)}\nactual ${JSON.stringify(actual, null, 1)}`)
  const wrongMode = entries.filter((e) => {
    const want = e.path.endsWith('/') ? 'drwxr-xr-x' : e.path === './usr/bin/qv-bravon' ? '-rwxr-xr-x' : '-rw-r--r--'
    return e.mode !== want || e.owner !== 'root/root'
  })
  check('entries are root-owned with the usual modes', wrongMode.length === 0, JSON.stringify(wrongMode))

  const fields = run('dpkg-deb', ['--field', deb, 'Package', 'Depends']).out
  check('the dependencies come from the linked libraries',
    /^Package: quorvi-bravon$/m.test(fields) && /libwebkit2gtk-4\.1-0/.test(fields) && /libsqlite3-0/.test(fields), fields)

  // lintian: no error, and the program hardened (bind-now, relro, fortified functions, PIE: its
  // hardening tags are informational, shown with -I). Its other remarks are printed for the record.
  const lint = run('lintian', ['-I', '--tag-display-limit', '0', deb], { timeout: 300_000 })
  if (lint.out.trim()) console.log(lint.out.trim())
  check('lintian reports no error', !/^E: /m.test(lint.out) && (lint.ok || lint.status === 1), lint.out)
  const hardening = lint.out.match(/^.*\bhardening-no-\S+.*$/gm) ?? []
  check('lintian finds the program hardened', hardening.length === 0, hardening.join('\n'))

  const root = join(tmp, 'root')
  mkdirSync(root)
  run('dpkg-deb', ['-x', deb, root])
  hardened(join(root, 'usr/bin/qv-bravon'))
  const desktop = join(root, `usr/share/applications/${APP_ID}.desktop`)
  const dv = run('desktop-file-validate', [desktop])
  check('desktop-file-validate accepts the desktop entry', dv.ok && dv.out.trim() === '', dv.out)
  const entry = readFileSync(desktop, 'utf8')
  check('the desktop entry starts the packaged program with the packaged icon',
    /^Exec=qv-bravon$/m.test(entry) && /^Icon=app\.quorvi\.qv-bravon$/m.test(entry), entry)
  const av = run('appstreamcli', ['validate', '--no-net', '--pedantic', join(root, `usr/share/metainfo/${APP_ID}.metainfo.xml`)])
  check('appstreamcli validates the metainfo', av.ok, av.out)

  await startsAndPaints(join(root, 'usr/bin/qv-bravon'), entry.match(/^StartupWMClass=(.*)$/m)?.[1])
} catch (e) {
  check('the checks ran to the end', false, e.stack)
}
process.exit(failures ? 1 : 0)

// ---- The hardening lintian does not look at ----------------------------------------------------

// The byte sequences a flag leaves in the program's code, counted in the whole file.
function occurrences(bytes, hex) {
  const pattern = Buffer.from(hex, 'hex')
  let count = 0
  for (let at = bytes.indexOf(pattern); at >= 0; at = bytes.indexOf(pattern, at + pattern.length)) count++
  return count
}

// hardening-check (devscripts) on the extracted program: the five checks Debian's own flags pass
// must say yes. Its two others can say so only in some programs or on some platforms, so what the
// flags leave in the code is read where they do not:
// - "Stack clash protection" looks for the probing loop of a stack allocation of variable size,
//   which this program has none of; -fstack-clash-protection probes every frame larger than a
//   page ("sub rsp,0x1000" then "or QWORD PTR [rsp],0x0"), a sequence no code has without it.
// - "Control flow integrity" reads the program's x86 feature note, which the linker writes only
//   when every object of the link carries it, and Debian 12's C start files (Scrt1.o, crti.o,
//   crtn.o, from a glibc built without CET) do not; -fcf-protection puts an ENDBR64 at each
//   function that may be reached indirectly (thousands here; without it, the 2 of GCC's own start
//   files).
function hardened(exe) {
  const hc = run('hardening-check', [exe])
  console.log(hc.out.trim())
  for (const line of ['Position Independent Executable', 'Stack protected', 'Fortify Source functions',
    'Read-only relocations', 'Immediate binding']) {
    check(`hardening-check: ${line}: yes`, new RegExp(`^ ${line}: yes`, 'm').test(hc.out), hc.out)
  }
  const bytes = readFileSync(exe)
  const probes = occurrences(bytes, '4881ec00100000' + '48830c2400')
  check('the program is built with -fstack-clash-protection (stack probes)',
    /^ Stack clash protection: yes/m.test(hc.out) || probes > 0, `${probes} probes found`)
  const endbr64 = occurrences(bytes, 'f30f1efa')
  check('the program is built with -fcf-protection (ENDBR64 at its functions)',
    /^ Control flow integrity: yes/m.test(hc.out) || endbr64 >= 1000, `${endbr64} found`)
}

// ---- The extracted program on a display of its own ------------------------------------------

function until(what, timeoutMs, probe) {
  return new Promise((resolve, reject) => {
    const started = Date.now()
    const tick = () => {
      let value
      try {
        value = probe()
      } catch (e) {
        return reject(e)
      }
      if (value) return resolve(value)
      if (Date.now() - started > timeoutMs) return reject(new Error(`${what}: not within ${timeoutMs / 1000} s`))
      setTimeout(tick, 250)
    }
    tick()
  })
}

async function startsAndPaints(exe, wmClass) {
  const { display, colours: screenColours, xvfb } = await xvfbScreen(join(tmp, 'fb'))
  children.push(xvfb)
  const blank = screenColours()

  const profile = join(tmp, 'profile')
  const env = { PATH: process.env.PATH, DISPLAY: display, LANG: 'C.UTF-8', HOME: profile }
  for (const [k, d] of [['XDG_DATA_HOME', 'data'], ['XDG_CONFIG_HOME', 'config'], ['XDG_CACHE_HOME', 'cache'], ['XDG_RUNTIME_DIR', 'runtime']]) {
    env[k] = join(profile, d)
    mkdirSync(env[k], { recursive: true, mode: 0o700 })
  }
  // The start-up update check asks a closed port on this computer, never the built-in feed.
  env.QV_AGGIORNAMENTI_BASE = 'http://127.0.0.1:9/'
  const app = spawn(exe, [], { env, stdio: ['ignore', 'ignore', 'pipe'] })
  children.push(app)
  let stderr = ''
  app.stderr.on('data', (d) => (stderr += d))

  // A painted page (text, buttons, its antialiased edges) has far more colours than the bare
  // screen or an empty window.
  let colours = 0
  try {
    await until('the first page is painted', 120_000, () => {
      if (app.exitCode !== null || app.signalCode !== null) throw new Error(`the program ended (${app.exitCode ?? app.signalCode})`)
      colours = screenColours()
      return colours >= 64
    })
    check('the extracted program paints its first page', true)
  } catch (e) {
    check('the extracted program paints its first page', false, `${e.message}; colours ${colours} (bare screen ${blank})\n${stderr}`)
  }
  check('the program made its database in the profile, not elsewhere',
    existsSync(join(profile, 'data', 'quorvi-bravon', 'bravon.db')))

  const tree = run('xwininfo', ['-display', display, '-root', '-tree']).out
  const line = tree.split('\n').find((l) => l.includes('"quorvi Bravon"')) ?? ''
  check('the window\'s class is the desktop entry\'s StartupWMClass',
    Boolean(wmClass) && line.includes(`("${wmClass}"`), `StartupWMClass ${wmClass}; window ${line || tree}`)
  app.kill('SIGTERM')
  await until('the program ends', 30_000, () => app.exitCode !== null || app.signalCode !== null).catch(() => app.kill('SIGKILL'))
  xvfb.kill('SIGTERM')
}
