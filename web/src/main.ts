import { createApp } from 'vue'
import { MotionPlugin } from '@vueuse/motion'
import App from './App.vue'
import { i18n, loadAllLanguages, loadCurrentLanguage } from './i18n'
import { createAppRouter } from './router'
import './styles/main.css'

// Only the texts of the current language (and those it falls back to) come before the first
// screen; the other languages follow once it is painted.
void loadCurrentLanguage()
  .catch(() => undefined)
  .then(() => {
    createApp(App).use(createAppRouter()).use(MotionPlugin).use(i18n).mount('#app')
    requestAnimationFrame(() => setTimeout(() => void loadAllLanguages().catch(() => undefined), 0))
  })
