// Applies the theme mirrored in local storage (qv-theme) to the root element before the first
// paint. A classic script of its own: the page's content-security policy admits no inline script.
;(function () {
  var theme = 'dark'
  try {
    theme = localStorage.getItem('qv-theme') || 'dark'
  } catch (e) {
    theme = 'dark'
  }
  if (theme === 'system') {
    var light = false
    try {
      light = !!(window.matchMedia && window.matchMedia('(prefers-color-scheme: light)').matches)
    } catch (e) {
      light = false
    }
    theme = light ? 'light' : 'dark'
  }
  var root = document.documentElement
  var isLight = theme === 'light'
  root.classList.toggle('light', isLight)
  root.classList.toggle('dark', !isLight)
})()
