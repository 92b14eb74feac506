// The page side of the IPC boundary: desktop detection, the command accessor and event
// subscriptions. Every global switch is read at the moment of use, so a switch installed after
// start-up takes effect with the next call.
import { requireBridge, shellBridge } from './bridge'
import type { InvokeFn, InvokeTextFn, ListenFn } from './bridge'

export type {
  DialogFilter,
  EventHandler,
  InvokeFn,
  InvokeTextFn,
  IpcEvent,
  ListenFn,
  OpenDialogOptions,
  ShellBridge,
  UnlistenFn,
} from './bridge'

/** True on the desktop paths. A boolean `__QV_FORCE_SQLITE__` decides alone; otherwise the bridge. */
export function isDesktop(): boolean {
  const force: unknown = globalThis.__QV_FORCE_SQLITE__
  if (typeof force === 'boolean') return force
  return shellBridge() !== undefined
}

const shellInvoke: InvokeFn = <T>(cmd: string, args?: Record<string, unknown>, options?: unknown) =>
  requireBridge(`invoke ${cmd}`).then(
    (bridge) =>
      (options === undefined ? bridge.invoke(cmd, args ?? {}) : bridge.invoke(cmd, args ?? {}, options)) as Promise<T>,
  )

/**
 * The function through which every command call goes. Apply it at once and never keep it:
 * `getInvoke()('db_get', { store, key })`.
 */
export function getInvoke(): InvokeFn {
  const hook: unknown = globalThis.__QV_INVOKE__
  return typeof hook === 'function' ? (hook as InvokeFn) : shellInvoke
}

/**
 * The text road of command calls (`InvokeTextFn`), when the page's host offers one: the shell's
 * bridge's, or the `__QV_INVOKE_TEXT__` of a host that replaces the shell, which names the
 * `__QV_INVOKE__` it goes with (`invoke`). Whoever replaces `__QV_INVOKE__` afterwards (a test's
 * stand-in core, a wrapper that watches or changes calls) gets every call: the text road is not
 * used.
 */
export function getInvokeText(): InvokeTextFn | undefined {
  const invoke: unknown = globalThis.__QV_INVOKE__
  if (typeof invoke === 'function') {
    const hook: unknown = globalThis.__QV_INVOKE_TEXT__
    return typeof hook === 'function' && (hook as InvokeTextFn).invoke === invoke ? (hook as InvokeTextFn) : undefined
  }
  const bridge = shellBridge()
  const send = bridge?.invokeText
  return bridge && typeof send === 'function' ? (cmd, argsText) => send.call(bridge, cmd, argsText) : undefined
}

/** The subscription function: `__QV_LISTEN__` when set, else the shell's event module. */
export async function getListen(): Promise<ListenFn> {
  const hook: unknown = globalThis.__QV_LISTEN__
  if (typeof hook === 'function') return hook as ListenFn
  const { listen } = await import('./event')
  return listen
}

/** The native open-file dialog (module loaded on first use). */
export async function getOpen(): Promise<typeof import('./dialog').open> {
  return (await import('./dialog')).open
}

/** Reads a file the user picked (module loaded on first use). */
export async function getReadFile(): Promise<typeof import('./fs').readFile> {
  return (await import('./fs')).readFile
}

/** The user's home directory (module loaded on first use). */
export async function getHomeDir(): Promise<typeof import('./path').homeDir> {
  return (await import('./path')).homeDir
}
