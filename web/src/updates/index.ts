// Updates of the desktop application: the shared state, the check (run silently by the frame a few
// seconds after start and on request from the settings panel), the install, the band above the
// shell and the settings panel.
export { default as UpdateBanner } from './UpdateBanner.vue'
export { default as UpdateSettings } from './UpdateSettings.vue'
export {
  changelogUrl,
  checkForUpdate,
  installUpdate,
  percentOf,
  resetUpdatesForTest,
  updateBannerDismissed,
  updateState,
} from './state'
export type { CheckOptions, Disponibile, UpdatePhase, UpdateState } from './state'
