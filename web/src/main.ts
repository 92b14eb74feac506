import { createApp } from 'vue'
import { MotionPlugin } from '@vueuse/motion'
import App from './App.vue'
import { i18n } from './i18n'
import { createAppRouter } from './router'
import './styles/main.css'

createApp(App).use(createAppRouter()).use(MotionPlugin).use(i18n).mount('#app')
