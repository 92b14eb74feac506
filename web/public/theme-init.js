// Applies the theme mirrored in local storage before the first paint.
(function () {
  try {
    var t = localStorage.getItem('qv-theme')
    var dark = t === 'dark' || (t !== 'light' && window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches)
    document.documentElement.classList.toggle('dark', dark)
  } catch (e) {}
})()
