// A display of its own (Xvfb) whose screen is read from its framebuffer file (-fbdir, the screen
// as an XWD file): what a program shows, seen without any hook inside it. Used by the package test
// and start_bench.mjs.
import { spawn } from 'node:child_process'
import { closeSync, mkdirSync, openSync, readSync } from 'node:fs'
import { join } from 'node:path'

/**
 * Starts Xvfb with its framebuffer in the new folder `dir`. Resolves with { display (":N"),
 * colours(opts) (screenColours of its screen), xvfb (the process) } once it gives its display.
 */
export async function xvfbScreen(dir, { size = '1280x800x24', timeoutMs = 30_000 } = {}) {
  mkdirSync(dir)
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', size, '-fbdir', dir, '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  })
  let text = ''
  xvfb.stdio[3].on('data', (d) => (text += d))
  const given = await new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), timeoutMs)
    const seen = () => /^\d+\n/.test(text) && (clearTimeout(timer), resolve(true))
    xvfb.stdio[3].on('data', seen)
    xvfb.on('exit', () => (clearTimeout(timer), resolve(false)))
  })
  if (!given) {
    xvfb.kill('SIGKILL')
    throw new Error(`Xvfb gave no display within ${timeoutMs / 1000} s`)
  }
  const screen = join(dir, 'Xvfb_screen0')
  return { display: `:${text.trim()}`, colours: (opts) => screenColours(screen, opts), xvfb }
}

/**
 * The distinct colours of the screen in an XWD file, sampled every `rowStep`-th row (only those
 * rows are read) and every `colStep`-th pixel of it.
 */
export function screenColours(file, { rowStep = 2, colStep = 1 } = {}) {
  const fd = openSync(file, 'r')
  try {
    const head = Buffer.alloc(100)
    if (readSync(fd, head, 0, 100, 0) < 100) return 0
    const header = head.readUInt32BE(0)
    const width = head.readUInt32BE(16)
    const height = head.readUInt32BE(20)
    const bitsPerPixel = head.readUInt32BE(44)
    const bytesPerLine = head.readUInt32BE(48)
    const ncolors = head.readUInt32BE(76)
    const start = header + ncolors * 12
    if (bitsPerPixel !== 32) throw new Error(`unexpected XWD: ${bitsPerPixel} bits per pixel`)
    const row = Buffer.alloc(bytesPerLine)
    const seen = new Set()
    for (let y = 0; y < height; y += rowStep) {
      const got = readSync(fd, row, 0, bytesPerLine, start + y * bytesPerLine)
      for (let x = 0; x < width && x * 4 + 4 <= got; x += colStep) seen.add(row.readUInt32LE(x * 4) & 0xffffff)
    }
    return seen.size
  } finally {
    closeSync(fd)
  }
}
