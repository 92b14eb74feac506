import 'fake-indexeddb/auto'
import { IDBFactory } from 'fake-indexeddb'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { DbHandle } from '@/db'

// The theme module reads the mirror and registers its media listener when it loads, so each test
// loads a fresh copy.
async function freshTheme() {
  vi.resetModules()
  return import('./index')
}

async function freshDb(): Promise<DbHandle> {
  const { openDb } = await import('@/db')
  return openDb()
}

function failingWrites(db: DbHandle): DbHandle {
  return { ...db, put: () => Promise.reject({ code: 'db/io', message: 'disk' }) }
}

const root = () => document.documentElement.classList

beforeEach(() => {
  globalThis.indexedDB = new IDBFactory()
  localStorage.clear()
  root().remove('light', 'dark')
})

afterEach(() => {
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('themeColor', () => {
  it.each([
    ['#2dd4bf', '#1b7f73'],
    ['#fbbf24', '#8d6b14'],
    ['#ABC', '#66707a'],
    [' #2DD4BF ', '#1b7f73'],
    ['#0f172a', '#0f172a'],
    ['teal', 'teal'],
    ['rgb(45, 212, 191)', 'rgb(45, 212, 191)'],
    ['#2dd4bf80', '#2dd4bf80'],
  ])('light: %s -> %s', async (input, want) => {
    const { themeColor } = await freshTheme()
    expect(themeColor(input, 'light')).toBe(want)
    expect(themeColor(input, 'light')).toBe(want) // second call from the cache
    expect(themeColor(input, 'dark')).toBe(input)
  })

  it('reaches the contrast target', async () => {
    const { themeColor, contrastWithWhite, CONTRAST_TARGET } = await freshTheme()
    for (const c of ['#34d399', '#fb7185', '#38bdf8', '#a78bfa', '#ffffff']) {
      const hex = themeColor(c, 'light').slice(1)
      const [r, g, b] = [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16))
      expect(contrastWithWhite(r, g, b)).toBeGreaterThanOrEqual(CONTRAST_TARGET)
    }
  })

  it('follows the current theme by default', async () => {
    const { applyTheme, themeColor, axisColor } = await freshTheme()
    applyTheme('dark')
    expect(themeColor('#2dd4bf')).toBe('#2dd4bf')
    expect(axisColor.value).toBe('#94a3b8')
    applyTheme('light')
    expect(themeColor('#2dd4bf')).toBe('#1b7f73')
    expect(axisColor.value).toBe('#64748b')
  })
})

describe('themeNeutral and mapForTheme', () => {
  it.each([
    ['rgba(255, 255, 255, 0.5)', 'rgba(15,23,42,0.7)'],
    ['rgba(255,255,255,0.5)', 'rgba(15,23,42,0.7)'],
    ['rgba(255, 255, 255, 0.8)', 'rgba(15,23,42,1)'],
    ['rgba(255,255,255,.06)', 'rgba(15,23,42,0.084)'],
    ['#94A3B8', '#64748b'],
    ['#475569', '#94a3b8'],
    ['#2dd4bf', '#2dd4bf'],
  ])('light: %s -> %s', async (input, want) => {
    const { themeNeutral } = await freshTheme()
    expect(themeNeutral(input, 'light')).toBe(want)
    expect(themeNeutral(input, 'dark')).toBe(input)
  })

  it('leaves non-text values alone', async () => {
    const { themeNeutral } = await freshTheme()
    expect(themeNeutral(3, 'light')).toBe(3)
    expect(themeNeutral(null, 'light')).toBeNull()
  })

  it('copies plain objects and arrays, keeps functions and class instances', async () => {
    const { mapForTheme } = await freshTheme()
    class Gradient {
      colorStops = ['#94a3b8']
    }
    const formatter = () => 'x'
    const gradient = new Gradient()
    const when = new Date(0)
    const option = {
      tooltip: { formatter },
      xAxis: [{ axisLine: { lineStyle: { color: '#94a3b8' } }, data: ['a', 'b'] }],
      series: [{ color: gradient, at: when, width: 2, smooth: true }],
    }
    expect(mapForTheme(option, 'dark')).toBe(option)
    const light = mapForTheme(option, 'light')
    expect(light).not.toBe(option)
    expect(light.xAxis[0].axisLine.lineStyle.color).toBe('#64748b')
    expect(option.xAxis[0].axisLine.lineStyle.color).toBe('#94a3b8')
    expect(light.tooltip.formatter).toBe(formatter)
    expect(light.series[0].color).toBe(gradient)
    expect(light.series[0].at).toBe(when)
    expect(light.series[0]).toMatchObject({ width: 2, smooth: true })
  })
})

describe('preference', () => {
  it('starts from the mirror and normalises anything unknown to dark', async () => {
    localStorage.setItem('qv-theme', 'light')
    expect((await freshTheme()).themePreference.value).toBe('light')
    localStorage.setItem('qv-theme', 'sepia')
    expect((await freshTheme()).themePreference.value).toBe('dark')
  })

  it('applyTheme sets state, mirror and root classes', async () => {
    const { applyTheme, resolvedTheme, themePreference } = await freshTheme()
    applyTheme('light')
    expect([themePreference.value, resolvedTheme.value]).toEqual(['light', 'light'])
    expect(localStorage.getItem('qv-theme')).toBe('light')
    expect(root().contains('light')).toBe(true)
    expect(root().contains('dark')).toBe(false)
    applyTheme('sepia')
    expect(themePreference.value).toBe('dark')
    expect(localStorage.getItem('qv-theme')).toBe('dark')
    expect([root().contains('light'), root().contains('dark')]).toEqual([false, true])
  })

  it('a store without a theme record ends in dark, whatever the mirror held', async () => {
    localStorage.setItem('qv-theme', 'light')
    const { loadTheme, themePreference } = await freshTheme()
    expect(themePreference.value).toBe('light')
    await loadTheme(await freshDb())
    expect(themePreference.value).toBe('dark')
    expect(localStorage.getItem('qv-theme')).toBe('dark')
    expect(root().contains('dark')).toBe(true)
  })

  it('saveTheme stores the normalised value; loadTheme reads it back', async () => {
    const db = await freshDb()
    const { saveTheme, loadTheme, themePreference, applyTheme } = await freshTheme()
    await saveTheme(db, 'light')
    const { getMeta } = await import('@/db')
    expect(await getMeta(db, 'theme')).toBe('light')
    applyTheme('dark')
    await loadTheme(db)
    expect(themePreference.value).toBe('light')
    await saveTheme(db, 'sepia')
    expect(await getMeta(db, 'theme')).toBe('dark')
  })

  it('a failed write rejects and applies nothing', async () => {
    const { saveTheme, themePreference } = await freshTheme()
    await expect(saveTheme(failingWrites(await freshDb()), 'light')).rejects.toMatchObject({
      code: 'db/io',
    })
    expect(themePreference.value).toBe('dark')
    expect(localStorage.getItem('qv-theme')).toBeNull()
  })

  it('"system" follows the desktop scheme at once', async () => {
    let listener: (() => void) | undefined
    const query = {
      matches: false,
      addEventListener: (_: string, fn: () => void) => {
        listener = fn
      },
    }
    vi.stubGlobal('matchMedia', () => query)
    const { applyTheme, resolvedTheme } = await freshTheme()
    applyTheme('system')
    expect(resolvedTheme.value).toBe('dark')
    query.matches = true
    listener?.()
    expect(resolvedTheme.value).toBe('light')
    expect(root().contains('light')).toBe(true)
    applyTheme('dark')
    listener?.()
    expect(root().contains('light')).toBe(false)
  })
})
