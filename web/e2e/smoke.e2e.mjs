import assert from 'node:assert/strict'
import { test } from './harness.mjs'

test('the page mounts from the bridge with its policy header', async ({ page, bridge }) => {
  await page.waitForFunction(() => document.querySelector('#app')?.children.length > 0)
  const r = await fetch(`${bridge.url}/`)
  assert.match(r.headers.get('content-security-policy') ?? '', /script-src 'self' 'sha256-/)
  assert.equal(await page.evaluate(() => window.__QV_FORCE_SQLITE__), true)
})

test('an unknown command rejects with a plain string', async ({ page }) => {
  const rejection = await page.evaluate(async () => {
    try {
      await window.__QV_INVOKE__('qv_comando_inesistente', {})
      return { resolved: true }
    } catch (e) {
      return { type: typeof e, value: e }
    }
  })
  assert.equal(rejection.type, 'string')
  assert.match(rejection.value, /qv_comando_inesistente/)
})

test('the bridge refuses requests from other origins and without JSON', async ({ bridge }) => {
  const post = (headers) =>
    fetch(`${bridge.url}/invoke`, { method: 'POST', headers, body: '{"cmd":"x","args":{}}' })
  assert.equal((await post({ 'Content-Type': 'text/plain' })).status, 415)
  assert.equal((await post({ 'Content-Type': 'application/json', Origin: 'http://example.org' })).status, 403)
  assert.equal((await post({ 'Content-Type': 'application/json' })).status, 200)
})
