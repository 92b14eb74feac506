// Seam towards the agenda's event dialog (props `item`, `slot`, `preset`; events `done`, `close`),
// which the courses screen opens to add a time slot. The dialog is built with the agenda screen:
// while web/src/gym/agenda/EventDialog.vue is not in the tree, `EventDialog` is null and the courses
// screen offers no "add a time slot" button. Once the file is there, a plain import can replace this.
import type { Component } from 'vue'

const found = import.meta.glob<Component>('../agenda/EventDialog.vue', { eager: true, import: 'default' })

export const EventDialog: Component | null = Object.values(found)[0] ?? null

/** What the dialog is opened with to add a weekly lesson of a course. */
export interface SlotRequest {
  slot: { date: string; startTime: string; allDay: boolean }
  preset: { kind: 'lesson'; courseId: number; freq: 'weekly' }
}
