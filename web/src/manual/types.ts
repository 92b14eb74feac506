// Shape of a manual: the frame's labels and the chapters, one record per language.

export type ManualLanguage = 'it' | 'en'

export type Block =
  | { p: string }
  | { steps: string[] }
  | { list: string[] }
  | { tip: string }
  | { warn: string }
  | { table: { head: string[]; rows: string[][] } }
  | { img: { src: string; alt: string; caption?: string } }

export interface Section {
  id: string
  title: string
  blocks: Block[]
}

export interface Chapter {
  id: string
  slug: string
  title: string
  description: string
  intro: string
  sections: Section[]
}

export interface QuickLink {
  chapter: string
  section?: string
  label: string
}

export interface ManualLabels {
  title: string
  intro: string
  pdf: string
  quickTitle: string
  quick: QuickLink[]
  onThisPage: string
  previous: string
  next: string
  backToIndex: string
  help: string
  helpBody: string
  chapters: string
  updated: string
}

export interface Manual {
  labels: ManualLabels
  chapters: Chapter[]
}
