// Reading a structured document of the catalogues (`disclaimer`, `privacy`): its sections in
// the current language, each text resolved as plain translated text.
import { computed, type ComputedRef } from 'vue'
import { useI18n } from 'vue-i18n'

export interface DocumentSection {
  id: string
  heading: string
  body: string[]
}

export interface DocumentText {
  title: ComputedRef<string>
  updated: ComputedRef<string>
  intro: ComputedRef<string>
  sections: ComputedRef<DocumentSection[]>
}

export function useDocument(namespace: string): DocumentText {
  const { t, tm, rt, locale } = useI18n()
  const sections = computed<DocumentSection[]>(() => {
    void locale.value
    const list = tm(`${namespace}.sections`) as unknown
    if (!Array.isArray(list)) return []
    return list.map((s: Record<string, unknown>) => ({
      id: rt(s.id as never),
      heading: rt(s.heading as never),
      body: Array.isArray(s.body) ? s.body.map((p: unknown) => rt(p as never)) : [],
    }))
  })
  return {
    title: computed(() => t(`${namespace}.title`)),
    updated: computed(() => t(`${namespace}.updated`)),
    intro: computed(() => t(`${namespace}.intro`)),
    sections,
  }
}
