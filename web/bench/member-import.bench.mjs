// The member import of 20,000 rows (a header and 19,999 members, a tenth of them members of the gym
// already) into the big gym of bench/big-gym.sql, as a CSV and as an xlsx, through the built UI in
// headless Chromium against build/qv-ipc-bridge:
//   - the file dropped on the page until the column step is drawn, beside a bare `tabella_leggi` of
//     the same file sent from the page (its base64 made beforehand);
//   - the column step until every row is judged (the check's answer drawn), beside a bare
//     `crm_member_import_check` of the same rows;
//   - the longest task of the page from the drop to the judged rows (long tasks of 50 ms or more),
//     the longest send of one call (its arguments' text and the transport's synchronous part, here
//     the test bridge's fetch) and the longest task that holds no send (the page's own work);
//   - the import clicked until the done step, beside a bare `crm_member_import` of the same rows
//     into a copy of the gym, and the longest wait of a desk that registers an entry every 100 ms
//     meanwhile (a second page).
//
//   node web/bench/member-import.bench.mjs [--rows 19999]
import { zipSync, strToU8 } from 'fflate'
import { startBridge } from '../e2e/harness.mjs'
import { writeBigGym } from './gym-members.mjs'
import { appPage, arg, launchChromium } from './bench-kit.mjs'

const ROWS = Number(arg('rows', '19999'))
const HEADER = ['Nome', 'Cognome', 'Data di nascita', 'Codice fiscale', 'Sesso', 'Email', 'Telefono', 'Indirizzo', 'CAP', 'Città', 'Provincia']

function members() {
  const out = [HEADER]
  for (let i = 0; i < ROWS; i++) {
    const known = i % 10 === 3 // a member of the big gym already: same names, no birth date there
    out.push([
      known ? 'Socio' : `Nome${i}`,
      known ? `Bench${i / 10 + 1 | 0}` : `COGNOME${i}`,
      `${String(1 + (i % 28)).padStart(2, '0')}/${String(1 + (i % 12)).padStart(2, '0')}/19${50 + (i % 50)}`,
      `QVBTST${String(i).padStart(10, '0')}`,
      i % 2 ? 'F' : 'M',
      `socio${i}@example.it`,
      `333 ${String(i).padStart(7, '0')}`,
      `Via Roma ${i % 200}`,
      '00100',
      'roma',
      'RM',
    ])
  }
  return out
}

const csvOf = (rows) => Buffer.from(rows.map((r) => r.join(';')).join('\r\n') + '\r\n', 'utf8')

function xlsxOf(rows) {
  const esc = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;')
  const REL = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
  const MAIN = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main'
  const sheet = rows
    .map((r, i) => `<row r="${i + 1}">${r.map((c) => `<c t="inlineStr"><is><t>${esc(c)}</t></is></c>`).join('')}</row>`)
    .join('')
  return Buffer.from(
    zipSync({
      '[Content_Types].xml': strToU8('<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>'),
      '_rels/.rels': strToU8(`<Relationships><Relationship Id="r" Type="${REL}/officeDocument" Target="xl/workbook.xml"/></Relationships>`),
      'xl/workbook.xml': strToU8(`<workbook xmlns="${MAIN}" xmlns:r="${REL}"><sheets><sheet name="Soci" r:id="s"/></sheets></workbook>`),
      'xl/_rels/workbook.xml.rels': strToU8(`<Relationships><Relationship Id="s" Type="${REL}/worksheet" Target="sheet.xml"/></Relationships>`),
      'xl/sheet.xml': strToU8(`<worksheet xmlns="${MAIN}"><sheetData>${sheet}</sheetData></worksheet>`),
    }),
  )
}

const bridge = await startBridge()
const browser = await launchChromium()
const rows = members()
const files = [
  { name: 'soci.csv', bytes: csvOf(rows) },
  { name: 'soci.xlsx', bytes: xlsxOf(rows) },
]
try {
  const written = writeBigGym(bridge)
  console.log(`member-import bench: the big gym written in ${written.toFixed(0)} ms; ${ROWS} members in a CSV of ${(files[0].bytes.length / 1048576).toFixed(1)} MiB and an xlsx of ${(files[1].bytes.length / 1048576).toFixed(1)} MiB`)
  // The page's own import calls are recorded, to send the same rows bare.
  const { context, page } = await appPage(browser, bridge, {
    init: () => {
      const invoke = window.__QV_INVOKE__
      window.__qvSent = {}
      window.__qvSends = []
      window.__QV_INVOKE__ = (name, args) => {
        if (name === 'crm' && String(args?.cmd).startsWith('crm_member_import')) window.__qvSent[args.cmd] = args.args
        // The call's own send, until it is on its way: the arguments' text and the transport's
        // synchronous part (here the test bridge's fetch).
        const t = performance.now()
        const answer = invoke(name, args)
        window.__qvSends.push([t, performance.now() - t])
        return answer
      }
    },
  })
  const ms = (x) => `${x.toFixed(0)} ms`

  for (const file of files) {
    await page.evaluate(() => (location.hash = '#/crm/iscritti'))
    await page.waitForSelector('[data-page="MembersView"]')
    await page.evaluate(() => (location.hash = '#/crm/iscritti/importa'))
    await page.waitForSelector('[data-testid="import-pick"]')
    // The bare read from the page, its base64 made beforehand.
    const bare = await page.evaluate(async ({ name, b64 }) => {
      const t = performance.now()
      await window.__QV_INVOKE__('tabella_leggi', { nome: name, dati: b64 })
      return performance.now() - t
    }, { name: file.name, b64: file.bytes.toString('base64') })
    // The file made in the page beforehand, so that the measure holds none of the harness's own work.
    await page.evaluate(({ name, b64 }) => {
      window.__qvFile = new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], name)
    }, { name: file.name, b64: file.bytes.toString('base64') })
    await page.evaluate(() => {
      window.__qvLong = []
      window.__qvSends = []
      window.__qvLongObserver?.disconnect()
      window.__qvLongObserver = new PerformanceObserver((list) => {
        for (const e of list.getEntries()) window.__qvLong.push([e.startTime, e.duration])
      })
      window.__qvLongObserver.observe({ type: 'longtask' })
      window.__qvT0 = performance.now()
    })
    await page.evaluate(() => {
      const input = document.querySelector('[data-testid="file-drop-zone"] input')
      const files = new DataTransfer()
      files.items.add(window.__qvFile)
      input.files = files.files
      input.dispatchEvent(new Event('change'))
    })
    const columns = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const check = () => (document.querySelector('[data-testid="import-columns"]') ? requestAnimationFrame(() => resolve(performance.now() - window.__qvT0)) : requestAnimationFrame(check))
          check()
        }),
    )
    const judged = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const t = performance.now()
          const check = () => {
            const counts = [...document.querySelectorAll('[data-testid="import-filter-count"]')].map((c) => Number(c.textContent))
            const done = !document.querySelector('[data-testid="import-checking"]') && counts.length === 4 && counts[0] > 0 && counts[1] + counts[2] + counts[3] === counts[0]
            if (done) requestAnimationFrame(() => resolve({ judged: performance.now() - t, counts }))
            else requestAnimationFrame(check)
          }
          check()
        }),
    )
    // The longest task of all, the longest send of a call, and the longest task holding no send.
    const { longest, send, longestOwn } = await page.evaluate(() => {
      const sends = window.__qvSends
      const holdsSend = ([s, d]) => sends.some(([t, e]) => t + e > s && t < s + d)
      const max = (xs) => Math.max(0, ...xs)
      return {
        longest: max(window.__qvLong.map(([, d]) => d)),
        send: max(sends.map(([, e]) => e)),
        longestOwn: max(window.__qvLong.filter((x) => !holdsSend(x)).map(([, d]) => d)),
      }
    })
    // The bare check of the same rows, as the page sends them.
    const bareCheck = await page.evaluate(async () => {
      const t = performance.now()
      await window.__QV_INVOKE__('crm', { cmd: 'crm_member_import_check', args: window.__qvSent.crm_member_import_check })
      return performance.now() - t
    })
    console.log(
      `  ${file.name}: dropped to the column step ${ms(columns)}, bare tabella_leggi ${ms(bare)} (x${(columns / bare).toFixed(2)}); ` +
        `column step to every row judged ${ms(judged.judged)} (${judged.counts.join('/')}), bare check ${ms(bareCheck)}; longest page task ${ms(longest)} ` +
        `(longest send of one call ${ms(send)}; longest task holding no send ${ms(longestOwn)})`,
    )

    if (file === files[1]) {
      // The bare import of the same rows, into a copy of the gym as it is now (a bridge of its own).
      const args = await page.evaluate(() => window.__qvSent.crm_member_import_check)
      const copy = await startBridge({ from: bridge.dir })
      let bareImport
      try {
        const t = performance.now()
        const answer = await copy.invoke('crm', { cmd: 'crm_member_import', args })
        bareImport = performance.now() - t
        if (!Object.hasOwn(answer, 'ok')) throw new Error(JSON.stringify(answer.error))
      } finally {
        await copy.stop()
      }
      // The import itself, with a desk registering an entry every 100 ms in a second page.
      const desk = await context.newPage()
      await desk.goto(`${bridge.url}/`, { waitUntil: 'load' })
      await desk.waitForSelector('[data-testid="app-shell"]')
      await desk.evaluate(() => {
        window.__qvDesk = { waits: [], stop: false }
        const one = async () => {
          if (window.__qvDesk.stop) return
          const d = new Date()
          const p2 = (n) => String(n).padStart(2, '0')
          const at = `${d.getFullYear()}-${p2(d.getMonth() + 1)}-${p2(d.getDate())}T${p2(d.getHours())}:${p2(d.getMinutes())}:${p2(d.getSeconds())}`
          const t = performance.now()
          await window.__QV_INVOKE__('crm', { cmd: 'crm_visit_register', args: { memberId: 1 + Math.floor(Math.random() * 9000), source: 'reception', at } })
          window.__qvDesk.waits.push(performance.now() - t)
          setTimeout(one, 100)
        }
        void one()
      })
      const imported = await page.evaluate(
        () =>
          new Promise((resolve) => {
            const t = performance.now()
            document.querySelector('[data-testid="import-submit"]').click()
            const check = () => (document.querySelector('[data-testid="import-done"]') ? requestAnimationFrame(() => resolve(performance.now() - t)) : requestAnimationFrame(check))
            check()
          }),
      )
      const waits = await desk.evaluate(() => {
        window.__qvDesk.stop = true
        return window.__qvDesk.waits
      })
      await desk.close()
      console.log(
        `  import clicked to done ${ms(imported)}, bare crm_member_import ${ms(bareImport)} (x${(imported / bareImport).toFixed(2)}); ` +
          `the desk's ${waits.length} entries meanwhile waited at most ${ms(Math.max(...waits))}`,
      )
    }
  }
  await context.close()

} finally {
  await browser.close()
  await bridge.stop()
}
