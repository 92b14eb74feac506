// The real core for component tests: build/qv-ipc-bridge (BUILD=<dir> for another build folder)
// started on a loopback port with its data in a temporary folder, and `__QV_INVOKE__` sending every
// command to it. Resolves to null when the bridge is not built or does not answer `crm` yet, so the
// tests that need it are skipped, not failed, on a tree without it.
import { spawn, type ChildProcess } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'

export interface Core {
  url: string
  /** The database file the bridge works on. */
  dbFile: string
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>
  /** Routes the page's `__QV_INVOKE__` to this core. */
  install(): void
  stop(): Promise<void>
}

/** The repository folder: Vitest runs in web/ (or, started from the top, in the repository). */
const root = existsSync(resolve(process.cwd(), 'web', 'package.json')) ? process.cwd() : resolve(process.cwd(), '..')

function started(child: ChildProcess): Promise<number> {
  return new Promise((done, fail) => {
    let out = ''
    child.stdout?.on('data', (d: Buffer) => {
      out += d.toString()
      const nl = out.indexOf('\n')
      if (nl >= 0) done(Number(out.slice(0, nl)))
    })
    child.on('error', fail)
    child.on('exit', (code) => fail(new Error(`qv-ipc-bridge exited with ${code}`)))
  })
}

export async function startCore(): Promise<Core | null> {
  const exe = join(resolve(root, process.env.BUILD || 'build'), 'qv-ipc-bridge')
  if (!existsSync(exe)) return null
  const dir = mkdtempSync(join(tmpdir(), 'qv-vitest-core-'))
  const env: NodeJS.ProcessEnv = { ...process.env, HOME: join(dir, 'home') }
  for (const [name, sub] of [
    ['XDG_DATA_HOME', 'data'],
    ['XDG_CONFIG_HOME', 'config'],
    ['XDG_CACHE_HOME', 'cache'],
  ]) {
    env[name] = join(dir, sub)
  }
  for (const d of ['home', 'data', 'config', 'cache']) mkdirSync(join(dir, d))
  const child = spawn(exe, ['--port', '0'], { env, stdio: ['ignore', 'pipe', 'ignore'] })
  const stop = () =>
    new Promise<void>((done) => {
      const clean = () => {
        rmSync(dir, { recursive: true, force: true })
        done()
      }
      if (child.exitCode !== null) return clean()
      child.once('exit', clean)
      child.kill('SIGTERM')
    })

  let port: number
  try {
    port = await started(child)
  } catch {
    await stop()
    return null
  }
  const url = `http://127.0.0.1:${port}`
  const raw = async (cmd: string, args: Record<string, unknown>) => {
    const r = await fetch(`${url}/invoke`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ cmd, args }),
    })
    if (r.status !== 200) throw new Error(`qv-ipc-bridge: HTTP ${r.status}`)
    const envelope = (await r.json()) as { ok?: unknown; error?: unknown }
    if (Object.prototype.hasOwnProperty.call(envelope, 'ok')) return envelope.ok
    throw envelope.error
  }

  // A command table without `crm` rejects with the plain text "comando sconosciuto: crm".
  try {
    await raw('crm', { cmd: 'crm_plan_list', args: {} })
  } catch (e) {
    if (typeof e === 'string') {
      await stop()
      return null
    }
  }

  return {
    url,
    dbFile: join(dir, 'data', 'quorvi-bravon', 'bravon.db'),
    invoke: (cmd, args = {}) => raw(cmd, args),
    install() {
      globalThis.__QV_INVOKE__ = (<T>(cmd: string, args?: Record<string, unknown>) =>
        raw(cmd, args ?? {}) as Promise<T>) as typeof globalThis.__QV_INVOKE__
    },
    stop,
  }
}

/** Calls one `crm` sub-command directly (test set-up). */
export function crm<T = unknown>(core: Core, cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return core.invoke('crm', { cmd, args }) as Promise<T>
}
