// TeX sources of the training-models page, one list per section id in caption order, and their
// rendering with KaTeX (loaded on first use and kept).

export const MATH_FORMULAS: Readonly<Record<string, readonly string[]>> = Object.freeze({
  posedetect: [
    String.raw`\theta = \arccos\left(\frac{\mathbf{u}\cdot\mathbf{v}}{\lVert\mathbf{u}\rVert\,\lVert\mathbf{v}\rVert}\right)`,
  ],
  vbt: [String.raw`\bar{v} = a\,L + b`, String.raw`\widehat{1RM} = \frac{v_{\min} - b}{a}`],
  'cardio-load': [
    String.raw`\mathrm{TRIMP} = \sum_{z=1}^{5} t_z \cdot z`,
    String.raw`\mathrm{hrTSS} = \frac{\mathrm{TRIMP}}{\mathrm{TRIMP}_{1\,\mathrm{h}\ \text{at LTHR}}} \times 100`,
    String.raw`\mathrm{rTSS} = \frac{t}{3600} \cdot \mathrm{IF}^2 \cdot 100, \quad \mathrm{IF} = \min\left(1.5,\ \frac{P_{thr}}{P_{NGP}}\right)`,
    String.raw`v_{NGP} = \left(\frac{1}{N}\sum_{i} \bar{v}_i^{\,4}\right)^{1/4}`,
    String.raw`\mathrm{EF} = \frac{1000 / P_{NGP}}{\mathrm{HR}_{avg}}`,
    String.raw`\mathrm{Pw{:}Hr} = \frac{r_1 - r_2}{r_1} \times 100, \quad r = \frac{\text{mean speed}}{\text{mean HR}}`,
  ],
  grade: [
    String.raw`C_r(g) = 155.4\,g^5 - 30.4\,g^4 - 43.3\,g^3 + 46.3\,g^2 + 19.5\,g + 3.6`,
    String.raw`f(g) = \frac{C_r(g)}{3.6}`,
    String.raw`d = 2R \arcsin\sqrt{\sin^2\frac{\Delta\varphi}{2} + \cos\varphi_1 \cos\varphi_2 \sin^2\frac{\Delta\lambda}{2}}`,
  ],
  pmc: [
    String.raw`\mathrm{CTL}_t = \mathrm{CTL}_{t-1} + \frac{L_t - \mathrm{CTL}_{t-1}}{42}`,
    String.raw`\mathrm{ATL}_t = \mathrm{ATL}_{t-1} + \frac{L_t - \mathrm{ATL}_{t-1}}{7}`,
    String.raw`\mathrm{TSB}_t = \mathrm{CTL}_{t-1} - \mathrm{ATL}_{t-1}`,
    String.raw`\mathrm{ACWR} = \frac{\text{acute (7-day load)}}{\text{chronic (28-day load)} / 4}`,
  ],
  hrv: [
    String.raw`\mathrm{RMSSD} = \sqrt{\frac{1}{N-1}\sum_{i=1}^{N-1}\left(RR_{i+1} - RR_i\right)^2}`,
    String.raw`\mathrm{SDNN} = \sqrt{\frac{1}{N}\sum_{i=1}^{N}\left(RR_i - \overline{RR}\right)^2}`,
    String.raw`z = \frac{\mathrm{RMSSD}_{today} - \mu_{7d}}{\sigma_{eff}}`,
    String.raw`\mathrm{CV} = \frac{\mathrm{SD}(\ln \mathrm{RMSSD})}{\mathrm{mean}(\ln \mathrm{RMSSD})} \times 100`,
  ],
  'hr-zones': [String.raw`\mathrm{HR}_z = p\,(\mathrm{HR}_{max} - \mathrm{HR}_{rest}) + \mathrm{HR}_{rest}`],
  vo2max: [
    String.raw`\dot{V}O_2 = -4.60 + 0.182258\,v + 0.000104\,v^2`,
    String.raw`\%\dot{V}O_{2\,max} = 0.8 + 0.1894393\,e^{-0.012778\,t} + 0.2989558\,e^{-0.1932605\,t}`,
    String.raw`\dot{V}O_{2\,max} = \frac{\dot{V}O_2}{\%\dot{V}O_{2\,max}}`,
  ],
})

export interface KatexLike {
  renderToString(tex: string, options: Record<string, unknown>): string
}

let katexModule: Promise<KatexLike> | null = null

/** The KaTeX module with its style sheet: one load for the whole session. */
export function loadKatex(): Promise<KatexLike> {
  if (!katexModule) {
    const loading = Promise.all([import('katex'), import('katex/dist/katex.min.css')]).then(
      ([m]) => ((m as { default?: KatexLike }).default ?? m) as KatexLike,
    )
    katexModule = loading
    loading.catch(() => {
      if (katexModule === loading) katexModule = null
    })
  }
  return katexModule
}

const escapeTex = (s: string) =>
  s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;')

/**
 * HTML of every formula of the sections, keyed "i-j" (section index, formula index); a source
 * KaTeX refuses becomes its escaped text in a "katex-fallback" code element.
 */
export function renderFormulaMap(
  sectionIds: readonly string[],
  katex: KatexLike,
  table: Readonly<Record<string, readonly string[]>> = MATH_FORMULAS,
): Record<string, string> {
  const out: Record<string, string> = {}
  sectionIds.forEach((id, i) => {
    const list = Object.prototype.hasOwnProperty.call(table, id) ? table[id] : []
    list.forEach((tex, j) => {
      try {
        out[`${i}-${j}`] = katex.renderToString(tex, { displayMode: true, throwOnError: true, output: 'html' })
      } catch {
        out[`${i}-${j}`] = `<code class="katex-fallback">${escapeTex(tex)}</code>`
      }
    })
  })
  return out
}
