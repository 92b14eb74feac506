// Test page of the stylesheet and the shared components (not part of the application build).
import { createApp } from 'vue'
import Gallery from './Gallery.vue'
import { i18n } from '@/i18n'
import '@/styles/main.css'

createApp(Gallery).use(i18n).mount('#app')
