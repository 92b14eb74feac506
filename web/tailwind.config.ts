import type { Config } from 'tailwindcss'
import plugin from 'tailwindcss/plugin'
import { themeVariables, utilityColors } from './src/styles/tokens.ts'

export default {
  // The gallery test page has a build of its own (vite.gallery.config.ts).
  content: ['./index.html', './src/**/*.{vue,ts}', '!./src/gallery/**'],
  theme: {
    colors: utilityColors(),
    fontFamily: {
      sans: ['Inter', 'system-ui', '-apple-system', 'Segoe UI', 'Roboto', 'sans-serif'],
      mono: ['ui-monospace', 'SFMono-Regular', 'Menlo', 'monospace'],
    },
    extend: {
      borderRadius: { lg: '0.5rem', xl: '0.875rem', '2xl': '1.125rem', '3xl': '1.5rem' },
      boxShadow: {
        card: 'var(--shadow-card)',
        pop: 'var(--shadow-pop)',
        glow: 'var(--shadow-glow)',
      },
      keyframes: {
        'fade-up': {
          from: { opacity: '0', transform: 'translateY(8px)' },
          to: { opacity: '1', transform: 'none' },
        },
      },
      animation: { 'fade-up': 'fade-up 0.4s cubic-bezier(.22,1,.36,1) both' },
    },
  },
  plugins: [
    plugin(({ addBase }) => {
      addBase({
        ':root, .theme-dark': themeVariables('dark'),
        ':root.light': themeVariables('light'),
        // A printed manual chapter is dark on white paper whatever the theme: the light palette
        // for the chapter, its text colour worked out again from it (the page's is the dark
        // theme's, inherited as a colour), and no dark page behind it.
        '@media print': {
          '#man-top': { ...themeVariables('light'), color: 'rgb(var(--c-slate-200))', backgroundColor: '#fff' },
          'html:has(#man-top), body:has(#man-top)': { background: '#fff !important' },
        },
      })
    }),
  ],
} satisfies Config
