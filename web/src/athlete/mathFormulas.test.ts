// The training-models page: its formula table against the catalogues, KaTeX rendering and the
// re-rendering on a change of language.
import { flushPromises, mount } from '@vue/test-utils'
import katex from 'katex'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { i18n, LOCALES, setLocale } from '@/i18n'
import MathModelsView from '@/views/MathModelsView.vue'
import { loadKatex, MATH_FORMULAS, renderFormulaMap } from './mathFormulas'

afterEach(() => {
  setLocale('en')
  vi.restoreAllMocks()
  document.body.innerHTML = ''
})

type MathDoc = { sections: { id: string; formulas: unknown[] }[] }
const mathOf = (code: string) => (i18n.global.getLocaleMessage(code) as unknown as { math: MathDoc }).math

describe('formula table', () => {
  it('holds 24 formulas, as many per section as every language has captions', () => {
    expect(Object.values(MATH_FORMULAS).flat()).toHaveLength(24)
    for (const { code } of LOCALES) {
      for (const s of mathOf(code).sections) expect(MATH_FORMULAS[s.id]?.length ?? 0, `${code} ${s.id}`).toBe(s.formulas.length)
    }
  })

  it('every source renders; a broken one shows escaped in "katex-fallback"', async () => {
    const k = await loadKatex()
    expect(loadKatex()).toBe(loadKatex())
    const ids = mathOf('en').sections.map((s) => s.id)
    const map = renderFormulaMap(ids, k)
    expect(Object.keys(map)).toHaveLength(24)
    for (const html of Object.values(map)) expect(html).toContain('class="katex-display"')
    const broken = renderFormulaMap(['x', 'unknown'], k, { x: ['a^{', String.raw`\frac{<a>"'&`] })
    expect(broken['0-1']).toBe('<code class="katex-fallback">\\frac{&lt;a&gt;&quot;&#39;&amp;</code>')
    expect(broken['0-0']).toContain('katex-fallback')
    expect(Object.keys(broken)).toEqual(['0-0', '0-1'])
  })
})

describe('training-models page', { timeout: 30_000 }, () => {
  it('ten sections with their formulas; on-device and llm text only; a language change re-renders all', async () => {
    const spy = vi.spyOn(katex, 'renderToString')
    const w = mount(MathModelsView, { global: { plugins: [i18n] }, attachTo: document.body })
    await flushPromises()
    const sections = w.findAll('[data-testid="math-section"]')
    expect(sections.map((s) => s.attributes('id'))).toEqual([
      'on-device', 'posedetect', 'vbt', 'llm', 'cardio-load', 'grade', 'pmc', 'hrv', 'hr-zones', 'vo2max',
    ])
    expect(w.find('h1').text()).toBe((i18n.global.getLocaleMessage('en') as { math: { title: string } }).math.title)
    expect(w.findAll('[data-section]')).toHaveLength(10)
    for (const id of ['on-device', 'llm']) expect(w.find(`#${id} [data-testid="formula-card"]`).exists()).toBe(false)
    expect(w.findAll('[data-testid="formula-card"] .katex')).toHaveLength(24)
    expect(spy).toHaveBeenCalledTimes(24)
    const enCaption = w.find('#pmc [data-testid="formula-card"] p').text()

    setLocale('it')
    await flushPromises()
    expect(spy).toHaveBeenCalledTimes(48)
    expect(w.findAll('[data-testid="math-section"]').map((s) => s.attributes('id'))).toContain('hr-zones')
    const itCaption = w.find('#pmc [data-testid="formula-card"] p').text()
    const it0 = (i18n.global.getLocaleMessage('it') as { math: { sections: { id: string; formulas: { caption: string }[] }[] } }).math
    expect(itCaption.startsWith(it0.sections.find((s) => s.id === 'pmc')!.formulas[0].caption)).toBe(true)
    expect(itCaption).not.toBe(enCaption)
    w.unmount()
  })
})
