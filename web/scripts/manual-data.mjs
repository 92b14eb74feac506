// The manual's data and helpers (web/src/manual) for Node scripts and tests, bundled by Vite with
// the project's configuration and run in a scope of their own.
import { pageBundle } from '../e2e/bundle.mjs'

let loaded = null

/** { MANUALS, ONLINE_MANUAL, manualPdfPath, downloadName, renderInline, resolveIn, screenshotPath, APP_VERSION } */
export function loadManual() {
  loaded ??= pageBundle(
    [
      "export { MANUALS, ONLINE_MANUAL, manualPdfPath, downloadName, renderInline, resolveIn, screenshotPath } from '@/manual'",
      "export { APP_VERSION } from '@/services/version'",
    ].join('\n'),
    '__qvManual',
  ).then((source) => {
    const scope = {}
    new Function('window', source)(scope)
    return scope.__qvManual
  })
  return loaded
}
