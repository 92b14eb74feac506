import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory, createRouter } from 'vue-router'
import { i18n } from '@/i18n'
import LiveSessionView from '@/views/LiveSessionView.vue'

afterEach(() => vi.unstubAllGlobals())

async function view() {
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/a/:vaultId/live', component: LiveSessionView }, { path: '/:p(.*)*', component: { template: '<div/>' } }] })
  await router.push('/a/v1/live')
  i18n.global.locale.value = 'en'
  return mount(LiveSessionView, { global: { plugins: [i18n, router] } })
}

describe('live page', () => {
  it('without RTCPeerConnection says so in place of the form', async () => {
    vi.stubGlobal('RTCPeerConnection', undefined)
    const w = await view()
    expect(w.find('[data-testid=live-code]').exists()).toBe(false)
    expect(w.get('[data-testid=no-webrtc]').text()).toContain('WebRTC')
  })

  it('enables Observe with a normalised code of six characters', async () => {
    vi.stubGlobal('RTCPeerConnection', function RTCPeerConnection() {})
    const w = await view()
    const input = w.get('[data-testid=live-code]')
    await input.setValue('ab-12 c')
    expect(w.get('[data-testid=live-observe]').attributes('disabled')).toBeDefined()
    await input.setValue('ab-12 cd')
    expect(w.get('[data-testid=live-observe]').attributes('disabled')).toBeUndefined()
    expect(w.text()).toContain('Enter the room code the athlete shared to start observing.')
  })
})
