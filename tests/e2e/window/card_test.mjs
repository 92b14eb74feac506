// The member's check-in card through the real window, after a chapter of the manual has been
// printed (whose print style stays in the document, and once left the card's page blank): "Print
// card" must print the card alone (its name and its QR, nothing of the page around it) on one
// page, dark on white paper in the dark and in the light theme, also with a last name of 125
// letters without a break (every letter printed, at the size of a short name); "Save image" must
// put the PNG the card shows, byte for byte, into the user's Downloads folder under the card's
// file name, a name with "/" keeping all its parts, and a toast must name where it went. Each
// print goes through the print dialog as a person's does: the test answers it with real keys
// (xdotool), Down in its list of printers until the shell says "Print to File" is chosen, then
// Return; the dialog's file lands in the documents folder (also the program's working folder), where the test puts it
// aside before the page goes on. The PDFs' pages are counted with pdfinfo, their text and its
// boxes read with pdftotext, their images counted with pdfimages, and their first page drawn with
// pdftoppm to look at the colours. The PDFs and the image are readable by their owner only.
//
//   node card_test.mjs <qv-bravon-window-test>
import { execFileSync } from 'node:child_process'
import { appendFileSync, existsSync, mkdirSync, readdirSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { pathToFileURL } from 'node:url'
import { checker, downloadsProfile, printChecks, runWindow, windowTestExe } from './run_window.mjs'

const exe = windowTestExe('card_test')
try {
  execFileSync('xdotool', ['version'], { stdio: 'ignore' })
} catch {
  console.error('card_test: xdotool is missing (scripts/install-deps)')
  process.exit(2)
}
const xdotool = (...args) => execFileSync('xdotool', args.map(String), { timeout: 30_000 }).toString()

/** The words of a PDF's first page with their boxes in points (pdftotext -bbox). */
function wordBoxes(file) {
  const html = execFileSync('pdftotext', ['-bbox', '-f', '1', '-l', '1', file, '-'], { encoding: 'utf8' })
  return [...html.matchAll(/<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)<\/word>/g)].map((m) => ({
    xMin: Number(m[1]), yMin: Number(m[2]), xMax: Number(m[3]), yMax: Number(m[4]), text: m[5],
  }))
}

/**
 * A PDF's first page drawn at 72 dpi (pdftoppm, binary PPM): { width, height, darkest(box) }, the
 * lowest channel value of any pixel inside a box in points (255 for an empty box).
 */
function firstPagePixels(file) {
  const ppm = execFileSync('pdftoppm', ['-r', '72', '-f', '1', '-l', '1', '-singlefile', file], { maxBuffer: 64 << 20 })
  const head = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(ppm.subarray(0, 64).toString('latin1'))
  if (!head) throw new Error('pdftoppm: not a binary PPM')
  const [width, height, start] = [Number(head[1]), Number(head[2]), head[0].length]
  const darkest = ({ xMin, yMin, xMax, yMax }) => {
    let low = 255
    for (let y = Math.max(0, Math.floor(yMin)); y < Math.min(height, Math.ceil(yMax)); y++)
      for (let x = Math.max(0, Math.floor(xMin)); x < Math.min(width, Math.ceil(xMax)); x++)
        for (let c = 0; c < 3; c++) low = Math.min(low, ppm[start + (y * width + x) * 3 + c])
    return low
  }
  return { width, height, darkest }
}

// The usual umask of a new account: the program itself must make its files its owner's alone.
process.umask(0o022)
const { ok, failures: ownFailures } = checker('card')
let failures = 0

const { root, home, config } = downloadsProfile('card', 'Scaricati')
// The print dialog's file goes into the documents folder (GTK's print-to-file printer falls back to
// the working folder when there is none: the same folder); only GTK's own printer of files is
// offered, whatever printers this computer has.
const documents = join(home, 'Documenti')
const marks = join(root, 'marks')
mkdirSync(documents, { mode: 0o700 })
mkdirSync(marks)
appendFileSync(join(config, 'user-dirs.dirs'), 'XDG_DOCUMENTS_DIR="$HOME/Documenti"\n')
mkdirSync(join(config, 'gtk-3.0'))
writeFileSync(join(config, 'gtk-3.0', 'settings.ini'), '[Settings]\ngtk-print-backends = file\n')
const printed = (n) => join(root, `stampa-${n}.pdf`)
try {
  let child
  let lines = ''
  let printing = null
  const dialogs = []
  /** Presses Down in the open print dialog until its printer is chosen, then Return. */
  const answerDialog = async () => {
    const ids = xdotool('search', '--onlyvisible', '--pid', child.pid, '--name', '^Print$').trim().split('\n')
    const id = ids[ids.length - 1]
    dialogs.push(id)
    xdotool('windowfocus', '--sync', id)
    while (!printing.chosen && child.exitCode === null) {
      xdotool('key', 'Down')
      await new Promise((r) => setTimeout(r, 100))
    }
    xdotool('key', 'Return')
  }
  const onLine = (line) => {
    let m
    if ((m = /QV_PRINT_READY (\d+)/.exec(line))) printing = { n: Number(m[1]), chosen: false }
    else if (line.includes('[qv-window-test] dialogo di stampa aperto') && printing) answerDialog().catch((e) => console.error(`card_test: the dialog was not answered: ${e.message}`))
    else if (line.includes('[qv-window-test] stampante scelta: Print to File') && printing) printing.chosen = true
    else if ((m = /QV_PRINT_DONE (\d+)/.exec(line))) {
      const n = Number(m[1])
      const file = join(documents, 'output.pdf')
      if (existsSync(file)) renameSync(file, printed(n))
      writeFileSync(join(marks, `moved-${n}`), '')
    }
  }
  const run = await runWindow(exe, {
    label: 'card',
    script: 'card_checks.js',
    cwd: documents,
    env: { HOME: home, XDG_CONFIG_HOME: config, QV_TEST_PRINT_MARKS: marks },
    onStart: (c) => (child = c),
    onOutput: (text) => {
      lines += text
      const parts = lines.split('\n')
      lines = parts.pop()
      for (const line of parts) onLine(line)
    },
  })
  failures += printChecks('card', run)
  const report = run.report || {}

  ok('each print opened the print dialog, which closed once answered',
    (run.stderr.match(/dialogo di stampa aperto/g) || []).length === 4 && (run.stderr.match(/dialogo di stampa chiuso/g) || []).length === 4, dialogs)
  const chapter = existsSync(printed(0)) ? execFileSync('pdftotext', [printed(0), '-'], { encoding: 'utf8' }) : ''
  ok('the manual\'s chapter printed its text', typeof report.chapter === 'string' && chapter.includes(report.chapter), { chapter: report.chapter, printed: chapter.slice(0, 200) })
  for (const [theme, file] of [['dark', printed(1)], ['light', printed(2)]]) {
    ok(`${theme}: the print dialog wrote a PDF`, existsSync(file))
    if (!existsSync(file)) continue
    ok(`${theme}: the PDF is readable by its owner only`, (statSync(file).mode & 0o777) === 0o600, (statSync(file).mode & 0o777).toString(8))
    const pages = /^Pages:\s+(\d+)$/m.exec(execFileSync('pdfinfo', [file], { encoding: 'utf8' }))?.[1]
    ok(`${theme}: the card is one page`, pages === '1', pages)
    const text = execFileSync('pdftotext', ['-layout', file, '-'], { encoding: 'utf8' })
    const lines = text.split('\n').map((l) => l.trim()).filter(Boolean)
    ok(`${theme}: the printed page carries the member's name, the PIN line and nothing of the page around the card`,
      lines[0] === 'Marta Rossi' && lines.length === 2 && /^PIN: \d{6}$/.test(lines[1]), lines)
    const images = execFileSync('pdfimages', ['-list', file], { encoding: 'utf8' }).trim().split('\n').slice(2)
    ok(`${theme}: the printed page carries one image, the QR`, images.length === 1, images)

    // The first page drawn at 72 dpi (one pixel per point, as pdftotext measures the words).
    const page = firstPagePixels(file)
    const words = wordBoxes(file)
    const name = words.filter((w) => w.text === 'Marta' || w.text === 'Rossi')
    const darkest = Math.min(...name.map((w) => page.darkest(w)))
    ok(`${theme}: the name is printed dark`, name.length === 2 && darkest < 64, { darkest, name })
    // Above the first word and below the last the paper stays white: no background of the page.
    const top = Math.min(...words.map((w) => w.yMin)) - 8
    const bottom = Math.max(...words.map((w) => w.yMax)) + 8
    const band = (y0, y1) => page.darkest({ xMin: 0, xMax: page.width, yMin: y0, yMax: y1 })
    const paper = Math.min(band(0, top), band(bottom, page.height))
    ok(`${theme}: the paper around the card is white`, words.length > 0 && paper >= 250, { paper, top, bottom })
  }

  // The card of the 125-letter name: every letter on one page, at the size of the other cards'
  // names (a card shrunk to fit a line too wide prints it smaller).
  const longFile = printed(3)
  ok('the long name: the print dialog wrote a PDF', existsSync(longFile))
  if (existsSync(longFile) && existsSync(printed(1))) {
    const pages = /^Pages:\s+(\d+)$/m.exec(execFileSync('pdfinfo', [longFile], { encoding: 'utf8' }))?.[1]
    ok('the long name: the card is one page', pages === '1', pages)
    const text = execFileSync('pdftotext', [longFile, '-'], { encoding: 'utf8' }).replace(/\s+/g, '')
    ok('the long name: every one of its 125 letters is printed, in order', typeof report.longName === 'string' && text.includes(`Ada${report.longName}`), text.slice(0, 300))
    const page = firstPagePixels(longFile)
    const words = wordBoxes(longFile)
    const height = (ws, w) => ws.find((x) => x.text === w)?.yMax - ws.find((x) => x.text === w)?.yMin
    const ada = height(words, 'Ada')
    const marta = height(wordBoxes(printed(1)), 'Marta')
    ok('the long name: printed at the size of a short name, not shrunk', ada > 0 && Math.abs(ada - marta) / marta < 0.1, { ada, marta })
    ok('the long name: every word lies inside the page', words.length > 0 && words.every((w) => w.xMin >= 0 && w.xMax <= page.width), words.map((w) => [w.text.length, w.xMin, w.xMax, page.width]))
  }

  const expected = join(home, 'Scaricati', 'qr-rossi-marta.png')
  // The name with "/": every part kept, what a file name cannot hold made "_".
  const slashName = "qr-dell'orto_bianchi-__b_-ñandú-zoë-&-_b_.png"
  const downloads = report.downloads || []
  ok('the shell saved the image under the card\'s file name in Downloads',
    downloads.length === 2 && downloads[0].destination === pathToFileURL(expected).href, downloads)
  ok('the image of the name with "/" is saved under the whole name',
    downloads.length === 2 && downloads[1].destination === pathToFileURL(join(home, 'Scaricati', slashName)).href, downloads)
  const saved = existsSync(join(home, 'Scaricati')) ? readdirSync(join(home, 'Scaricati')).sort() : []
  ok('Downloads holds the two images alone', JSON.stringify(saved) === JSON.stringify([slashName, 'qr-rossi-marta.png'].sort()), saved)
  const shown = typeof report.qr === 'string' && report.qr.startsWith('data:image/png;base64,')
    ? Buffer.from(report.qr.slice(report.qr.indexOf(',') + 1), 'base64') : null
  const image = existsSync(expected) ? readFileSync(expected) : null
  ok('the saved image is readable by its owner only', image && (statSync(expected).mode & 0o777) === 0o600)
  ok('the saved file is byte for byte the image the card shows', shown && image && shown.length > 0 && shown.equals(image),
    { shown: shown && shown.length, saved: image && image.length })
} finally {
  if (failures + ownFailures() === 0) rmSync(root, { recursive: true, force: true })
  else console.error(`card_test: files kept in ${root}`)
}
process.exit(failures + ownFailures() === 0 ? 0 : 1)
