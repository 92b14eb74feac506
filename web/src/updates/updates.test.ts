import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import { UpdateBanner, checkForUpdate } from './index'

describe('update seam', () => {
  it('finds no update and shows no band', async () => {
    await expect(checkForUpdate({ silenzioso: true })).resolves.toBeNull()
    expect(mount(UpdateBanner).html()).toBe('')
  })
})
