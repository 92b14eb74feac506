import { createApp } from 'vue'
import { MotionPlugin } from '@vueuse/motion'
import App from './App.vue'
import { i18n, loadAllLanguages, loadCurrentLanguage } from './i18n'
import { createAppRouter } from './router'
import './styles/main.css'

// Only the texts of the current language (and those it falls back to) come before the first
// screen; the other languages follow once its first page is painted. Not before: the app's frame
// paints before the first navigation has its answers (the first-run question, the page's module),
// and parsing the other languages then held those answers back (by half a second on two busy
// cores).
void loadCurrentLanguage()
  .catch(() => undefined)
  .then(() => {
    const router = createAppRouter()
    createApp(App).use(router).use(MotionPlugin).use(i18n).mount('#app')
    void router
      .isReady()
      .catch(() => undefined)
      .then(() => requestAnimationFrame(() => setTimeout(() => void loadAllLanguages().catch(() => undefined), 0)))
  })
