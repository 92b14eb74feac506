// Test page of the stylesheet and the shared components (not part of the application build).
import { createApp } from 'vue'
import Gallery from './Gallery.vue'
import { i18n, loadCurrentLanguage } from '@/i18n'
import '@/styles/main.css'

// Like the application: the current language's texts first, then the mount.
void loadCurrentLanguage()
  .catch(() => undefined)
  .then(() => createApp(Gallery).use(i18n).mount('#app'))
