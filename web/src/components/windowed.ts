// What a page can ask of a WindowedTable through its template ref.

/** The row under the header's lower edge: its key and how far the list is scrolled past its top. */
export interface TopRow {
  key: string | number
  offset: number
}

export interface WindowedTableApi {
  /** How far the list is scrolled, in pixels. */
  scrollOffset(): number
  scrollTo(offset: number): void
  scrollToTop(): void
  /** The row under the header, or null while the list is not scrolled. */
  topRow(): TopRow | null
  /** Puts a row found by `topRow` back under the header; false when the list no longer has it. */
  keepTopRow(top: TopRow): boolean
}
