// What a failed exchange with the language-model server says on screen, in the screen's language:
// the Think Center and the settings' connection test speak alike.
import {
  ANSWER_CUT,
  ANSWER_TOO_LONG,
  LINE_TOO_LONG,
  MAX_ANSWER_BYTES,
  MAX_LINE_BYTES,
  NOT_UNDERSTOOD,
  SERVER_ERROR,
  UNREACHABLE,
} from '../llm'
import { BAD_WINDOW, EMPTY_ANSWER, WINDOW_MAX_DAYS, WINDOW_MIN_DAYS } from './codes'

type Translate = (key: string, named?: Record<string, unknown>) => string

const HTTP_STATUS = /^llm\/http-(\d{3})$/u

const mib = (bytes: number) => `${bytes / (1024 * 1024)} MiB`

/**
 * The sentence of a failure whose message is `message`: the client's own failures (a server that
 * cannot be reached, an answer not understood, cut or past its bounds, no text, an HTTP status, no
 * server set, settings it cannot use) as sentences; anything else, a server's own text above all,
 * after "LLM error:".
 */
export function llmFailureText(t: Translate, message: string): string {
  if (message === UNREACHABLE) return t('think.errorUnreachable')
  if (message === NOT_UNDERSTOOD) return t('think.errorNotUnderstood')
  if (message === ANSWER_CUT) return t('think.errorInterrupted')
  if (message === LINE_TOO_LONG) return t('think.errorLineTooLong', { size: mib(MAX_LINE_BYTES) })
  if (message === ANSWER_TOO_LONG) return t('think.errorTooLong', { size: mib(MAX_ANSWER_BYTES) })
  if (message === EMPTY_ANSWER) return t('think.errorEmpty')
  if (message === SERVER_ERROR) return t('think.errorServer')
  if (message === BAD_WINDOW) return t('think.windowInvalid', { min: WINDOW_MIN_DAYS, max: WINDOW_MAX_DAYS })
  if (message === 'llm/no-base-url') return t('think.errorNoServer')
  if (message === 'llm/bad-header' || message === 'llm/unknown-provider') return t('think.errorSettings')
  const http = HTTP_STATUS.exec(message)
  if (http) return t(Number(http[1]) >= 500 ? 'think.errorHttpServer' : 'think.errorHttp', { status: http[1] })
  return t('think.errorLlm', { msg: message })
}
