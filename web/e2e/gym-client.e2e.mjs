// The CRM client against the real core: the module `api` is bundled on its own and loaded into a
// page whose shell is the test bridge, then creates a member, reads it back and meets the
// duplicate tax code, every call going page -> api -> bridge -> core.
import assert from 'node:assert/strict'
import { pageBundle } from './bundle.mjs'
import { test } from './harness.mjs'

let bundle = null

/** src/gym/api.ts as one classic script that sets window.__qvGymApi (built once per run). */
async function apiBundle() {
  bundle ??= pageBundle("export * from '@/gym/api'\n", '__qvGymApi')
  return bundle
}

test('api creates a member, reads it back and reports a duplicate tax code', async ({ page }) => {
  // Evaluated through the debugging protocol, so the page's script policy does not apply.
  await page.evaluate(await apiBundle())

  const result = await page.evaluate(async () => {
    const { api, CrmError, crmErrorKey } = window.__qvGymApi
    const failure = async (promise) => {
      try {
        return { resolved: await promise }
      } catch (e) {
        return {
          isCrmError: e instanceof CrmError && e instanceof Error,
          code: e.code,
          message: e.message,
          key: crmErrorKey(e),
        }
      }
    }
    const created = await api.members.create({
      firstName: ' Anna ',
      lastName: 'Rossi',
      taxCode: 'rssnna80a41h501u',
      phone: '333 1234567',
    })
    const read = await api.members.get(created.id)
    const duplicate = await failure(
      api.members.create({ firstName: 'Bea', lastName: 'Verdi', taxCode: 'RSSNNA80A41H501U' }),
    )
    const missing = await failure(api.members.get(created.id + 1))
    const unknown = await failure(api.crmCall('crm_nothing_here', {}))
    return { created, read, duplicate, missing, unknown }
  })

  const { created, read, duplicate, missing, unknown } = result
  assert.equal(typeof created.id, 'number')
  assert.equal(created.firstName, 'Anna')
  assert.equal(created.lastName, 'Rossi')
  assert.equal(created.taxCode, 'RSSNNA80A41H501U')
  assert.equal(created.archivedAt, null)
  assert.deepEqual(read, created)

  assert.equal(duplicate.isCrmError, true, JSON.stringify(duplicate))
  assert.equal(duplicate.code, 'crm/tax-code-taken')
  assert.equal(duplicate.key, 'crm.errors.taxCodeTaken')
  assert.ok(duplicate.message.length > 0)

  assert.equal(missing.code, 'crm/member-not-found')
  assert.equal(missing.key, 'crm.errors.memberNotFound')
  assert.equal(unknown.code, 'crm/unknown-command')
  assert.equal(unknown.key, 'crm.errors.unknownCommand')
})
