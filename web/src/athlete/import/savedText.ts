// The sentence that closes an athlete import: how many sessions it wrote, or that the file held
// nothing the athlete did not already have.
type Translate = (key: string, named: Record<string, unknown>, plural: number) => string

/** "{n} sessions saved." for the entries an import wrote; its own sentence when it wrote none. */
export function savedText(t: Translate, written: number): string {
  return written === 0 ? t('import.nothingSaved', {}, 0) : t('import.sessionsSaved', { n: written }, written)
}
