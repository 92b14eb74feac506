// The desktop shell's page bridge and the global switches that an outside host of the page
// (a test driver, or a browser without the shell) may install on the global object.

/** A command call: the command name and one object of named arguments. */
export type InvokeFn = <T = unknown>(cmd: string, args?: Record<string, unknown>, options?: unknown) => Promise<T>

/**
 * A command call whose arguments are given as their JSON text, in parts joined in order, and whose
 * answer is handed back as the JSON text of its envelope ({"ok": value}, with "ricevuta" for a
 * write the main workstation ran, or {"error": value}), unread, in parts joined in order: a long
 * text travels in messages of a few MiB each (`chiamata_parte`, `risposta_parte`) and the page
 * writes and reads it a part at a time, never in one task.
 */
export type InvokeTextFn = ((cmd: string, argsText: readonly string[]) => Promise<readonly string[]>) & {
  /** Of a host's `__QV_INVOKE_TEXT__`: the `__QV_INVOKE__` whose text road it is. */
  invoke?: InvokeFn
}

/** An event as a handler receives it: `payload` is the JSON value the core emitted. */
export interface IpcEvent<T = unknown> {
  payload: T
  [extra: string]: unknown
}

export type EventHandler<T = unknown> = (event: IpcEvent<T>) => void
export type UnlistenFn = () => void
export type ListenFn = <T = unknown>(event: string, handler: EventHandler<T>) => Promise<UnlistenFn>

export interface DialogFilter {
  name: string
  extensions: string[]
}

export interface OpenDialogOptions {
  multiple?: boolean
  directory?: boolean
  defaultPath?: string
  title?: string
  filters?: DialogFilter[]
}

/** What the desktop shell injects as `window.__QV_BRIDGE__` before any page script runs. */
export interface ShellBridge {
  invoke(cmd: string, args: Record<string, unknown>, options?: unknown): Promise<unknown>
  /** The same call as `invoke`, its arguments and answer as JSON texts (`InvokeTextFn`). */
  invokeText?(cmd: string, argsText: readonly string[]): Promise<readonly string[]>
  listen(event: string, handler: (event: IpcEvent) => void): Promise<UnlistenFn>
  open(options: OpenDialogOptions): Promise<string | string[] | null>
  /** The bytes of a picked or dropped file; with `max`, only its first `max` bytes. */
  readFile(path: string, options?: { max?: number }): Promise<Uint8Array>
  homeDir(): Promise<string>
  /** Opens an http, https, mailto or tel URL with the system's handler; rejects any other address. */
  openUrl(url: string): Promise<null>
}

declare global {
  // eslint-disable-next-line no-var
  var __QV_BRIDGE__: ShellBridge | undefined
  // eslint-disable-next-line no-var
  var __QV_INVOKE__: InvokeFn | undefined
  // eslint-disable-next-line no-var
  var __QV_INVOKE_TEXT__: InvokeTextFn | undefined
  // eslint-disable-next-line no-var
  var __QV_LISTEN__: ListenFn | undefined
  // eslint-disable-next-line no-var
  var __QV_FORCE_SQLITE__: boolean | undefined
}

/** The shell bridge when the page runs inside the desktop shell, else undefined. */
export function shellBridge(): ShellBridge | undefined {
  if (typeof window === 'undefined') return undefined
  return window.__QV_BRIDGE__ ?? undefined
}

/** The shell bridge, or a rejection when the page is not inside the desktop shell. */
export function requireBridge(what: string): Promise<ShellBridge> {
  const bridge = shellBridge()
  if (bridge) return Promise.resolve(bridge)
  return Promise.reject(new Error(`${what}: desktop shell bridge not available`))
}
