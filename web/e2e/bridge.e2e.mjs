// The loopback test bridge itself: the two shapes of rejection and events relayed to the page.
import assert from 'node:assert/strict'
import { startBridge, test } from './harness.mjs'

test('bridge: results, both rejection shapes and events reach the page', async ({ context }) => {
  const bridge = await startBridge({ testCommands: true })
  try {
    const page = await context.newPage()
    await page.goto(bridge.url + '/', { waitUntil: 'load' })
    const out = await page.evaluate(async () => {
      const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ error: e }))
      const got = []
      const stop = await window.__QV_LISTEN__('qv-test-evento', (e) => got.push(e))
      const results = {
        echo: await settle(window.__QV_INVOKE__('qv_test_echo', { value: { a: [1, null, 'è'] } })),
        body: await settle(window.__QV_INVOKE__('qv_test_fail', { code: 'test/errore', message: "c'e'" })),
        badArg: await settle(window.__QV_INVOKE__('qv_test_fail', { code: 1, message: 'x' })),
      }
      for (let i = 0; i < 100 && got.length === 0; i++) {
        await window.__QV_INVOKE__('qv_test_emit', { event: 'qv-test-evento', payload: { n: i } })
        await new Promise((r) => setTimeout(r, 50))
      }
      stop()
      results.event = got[0] ?? null
      return results
    })
    assert.deepEqual(out.echo, { ok: { a: [1, null, 'è'] } })
    assert.deepEqual(out.body, { error: { code: 'test/errore', message: "c'e'" } })
    assert.equal(typeof out.badArg.error, 'string')
    assert.match(out.badArg.error, /qv_test_fail.*code/)
    assert.equal(out.event?.event, 'qv-test-evento')
    assert.equal(typeof out.event?.payload?.n, 'number')
  } finally {
    await bridge.stop()
  }
})

test('bridge: crm records reach the page with their keys in declared order', async ({ page }) => {
  const outcomes = await page.evaluate(() => {
    const anna = { firstName: 'Anna', lastName: 'Bianchi', birthDate: '1980-01-01' }
    return window.__QV_INVOKE__('crm', { cmd: 'crm_member_import_check', args: { rows: [anna, anna] } })
  })
  assert.deepEqual(outcomes.map((o) => Object.keys(o)), [['status'], ['status', 'by', 'member', 'row']])
})
