// What a lesson chip of the agenda must show, checked on the page as drawn (for page.evaluate: the
// function uses nothing from outside itself). A month chip keeps its places taken and the first
// four characters of its course name, from 1600 px on its whole name up to 12 characters. A chip
// of the time grid with another one beside it at the same hour keeps its whole start time and the
// first three characters of its name, from 1600 px on, two side by side, its whole name up to 12
// characters. Each fault is one text.
export function lessonChipFaults() {
  const faults = []
  const pen = document.createElement('canvas').getContext('2d')
  const name = (chip) => `"${chip.title}"`
  const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden'

  // The nearest edges that cut `node`'s text within the chip: right, the same less the ellipsis
  // drawn there when the text is cut (on its last line in view), and bottom.
  function edges(node, chip) {
    let right = Infinity
    let cutRight = Infinity
    let bottom = Infinity
    for (let e = node.parentElement; e; e = e.parentElement) {
      const st = getComputedStyle(e)
      if (st.overflowX !== 'visible' && st.display !== 'contents') {
        const r = e.getBoundingClientRect()
        const edge = r.right - parseFloat(st.paddingRight) - parseFloat(st.borderRightWidth)
        const clamped = st.webkitLineClamp !== 'none' && e.scrollHeight > e.clientHeight + 1
        pen.font = `${st.fontStyle} ${st.fontWeight} ${st.fontSize} ${st.fontFamily}`
        const cut = (st.textOverflow === 'ellipsis' && e.scrollWidth > e.clientWidth + 1) || clamped
        right = Math.min(right, edge)
        cutRight = Math.min(cutRight, cut ? edge - pen.measureText('…').width : edge)
        bottom = Math.min(bottom, r.bottom - parseFloat(st.paddingBottom))
      }
      if (e === chip) break
    }
    return { right, cutRight, bottom }
  }

  // Whether the first `n` characters of the text under `el` (over its text nodes) are in view.
  function charsInView(el, n, chip) {
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT)
    let left = n
    for (let node = walker.nextNode(); node && left > 0; node = walker.nextNode()) {
      const chars = [...node.data]
      const take = Math.min(left, chars.length)
      left -= take
      if (take === 0) continue
      const range = document.createRange()
      range.setStart(node, 0)
      range.setEnd(node, chars.slice(0, take).join('').length)
      const { right, cutRight, bottom } = edges(node, chip)
      const rects = [...range.getClientRects()].filter((r) => r.width > 0)
      if (!rects.length) return false
      for (const r of rects) {
        // A text's box is taller than a tight line: its line is in view when its middle is.
        const middle = (r.top + r.bottom) / 2
        if (middle > bottom) return false
        // A line that is the last in view ends in the ellipsis when the text is cut.
        const lastInView = middle + r.height > bottom
        if (r.right > (lastInView ? cutRight : right) + 0.5) return false
      }
    }
    return left === 0
  }

  const wide = innerWidth >= 1600
  for (const chip of document.querySelectorAll('[data-testid="agenda-month"] [data-testid="agenda-chip"]')) {
    const occupancy = chip.querySelector('[data-testid="agenda-chip-occupancy"]')
    if (!shown(chip) || !occupancy) continue
    const course = chip.querySelector('[data-testid="agenda-chip-label"]')
    const title = chip.title.split(', ')[0]
    const chars = [...title]
    const want = wide && chars.length <= 12 ? chars.length : Math.min(4, chars.length)
    if (!course || !course.textContent.startsWith(title)) faults.push(`month chip without its course name first: ${name(chip)}`)
    else if (!charsInView(course, want, chip)) faults.push(`month chip shows less than ${want} characters of its course name: ${name(chip)}`)
    const box = occupancy.parentElement.getBoundingClientRect()
    const o = occupancy.getBoundingClientRect()
    if (o.top >= box.bottom - 0.5 || o.right > chip.getBoundingClientRect().right + 0.5)
      faults.push(`month chip without its places taken: ${name(chip)}`)
  }

  for (const box of document.querySelectorAll('[data-testid="agenda-day-column"] [data-testid="agenda-box"]')) {
    const chip = box.querySelector('[data-testid="agenda-chip"]')
    const cols = Number(box.dataset.cols)
    const time = chip?.querySelector('[data-testid="agenda-chip-time"]')
    const label = chip?.querySelector('[data-testid="agenda-chip-name"]')
    if (!chip || cols < 2 || !shown(chip) || !label) continue
    const chars = [...label.textContent]
    const want = wide && cols === 2 && chars.length <= 12 ? chars.length : Math.min(3, chars.length)
    if (!charsInView(label, want, chip)) faults.push(`chip side by side shows less than ${want} characters of its course name: ${name(chip)}`)
    // The digits of the time, whole ("18:30"; of "6:30 PM" the "6:30", its first part).
    const digits = time ? (time.firstElementChild ?? time).textContent : ''
    if (!time || !charsInView(time, [...digits].length, chip)) faults.push(`chip side by side without its whole start time: ${name(chip)}`)
  }
  return faults
}
