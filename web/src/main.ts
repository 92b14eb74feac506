import { createApp, h, shallowRef, type App as VueApp } from 'vue'
import { MotionPlugin } from '@vueuse/motion'
import App from './App.vue'
import { i18n, loadAllLanguages, loadCurrentLanguage } from './i18n'
import { createAppRouter } from './router'
import StartupProgress from './startup/StartupProgress.vue'
import { waitForOpening, type OpeningState } from './startup/opening'
import './styles/main.css'

/**
 * At the first start after an update the core prepares the database (a copy, a migration) while
 * the window already shows: until it is done, the window shows how far it has come, and the
 * application, whose first screen reads the database, starts after it.
 */
async function afterOpening(): Promise<void> {
  const state = shallowRef<OpeningState | null>(null)
  let progress: VueApp | null = null
  await waitForOpening((s) => {
    state.value = s
    if (progress) return
    progress = createApp({ render: () => h(StartupProgress, { state: state.value }) }).use(i18n)
    progress.mount('#app')
  })
  ;(progress as VueApp | null)?.unmount()
}

// Only the texts of the current language (and those it falls back to) come before the first
// screen; the other languages follow once its first page is painted. Not before: the app's frame
// paints before the first navigation has its answers (the first-run question, the page's module),
// and parsing the other languages then held those answers back (by half a second on two busy
// cores).
void loadCurrentLanguage()
  .catch(() => undefined)
  .then(() => afterOpening())
  .catch(() => undefined)
  .then(() => {
    const router = createAppRouter()
    createApp(App).use(router).use(MotionPlugin).use(i18n).mount('#app')
    void router
      .isReady()
      .catch(() => undefined)
      .then(() => requestAnimationFrame(() => setTimeout(() => void loadAllLanguages().catch(() => undefined), 0)))
  })
