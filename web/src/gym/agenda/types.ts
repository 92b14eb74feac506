// Records of the agenda as the core sends and receives them (camelCase JSON of the `crm` sub-commands).
import type { WeekdayCode } from './agendaGrid'

export type SeriesKind = 'generic' | 'appointment' | 'gym_event' | 'task' | 'lesson'
export type ItemKind = SeriesKind | 'subscription_expiry' | 'certificate_expiry'
export type Freq = 'none' | 'daily' | 'weekly' | 'monthly' | 'yearly'
export type Scope = 'one' | 'following' | 'all'
export type EndMode = 'never' | 'until' | 'count'

/** One entry of `crm_agenda_range`: a series occurrence or a member's deadline. */
export interface AgendaItem {
  key: string
  /** "series" for series occurrences; "subscription" or "certificate" for deadlines. */
  source: string
  seriesId: number | null
  occurrenceDate: string | null
  kind: ItemKind | string
  category: string | null
  title: string
  /** A moved occurrence's own notes; null or absent: the series' (not repeated in every occurrence). */
  notes?: string | null
  color: string | null
  date: string
  endDate: string
  allDay: boolean
  startTime: string | null
  durationMin: number | null
  memberId: number | null
  memberName: string | null
  detail: string | null
  recurring: boolean
  done: boolean
  /** A moved occurrence's own day, time or duration stored without a meaning, by the series form's fields. */
  kept?: Record<string, string>
  // Lesson items only.
  courseId?: number | null
  roomId?: number | null
  roomName?: string | null
  instructorId?: number | null
  instructorName?: string | null
  capacity?: number | null
  booked?: number
  waiting?: number
  toNotify?: number
}

/** One side of a clash. */
export interface ClashItem {
  key: string
  seriesId: number | null
  occurrenceDate: string | null
  title: string
  startTime: string | null
  durationMin: number | null
  kind: string
}

/** Two timed items of one day that share a room, an instructor or members (`crm_agenda_conflicts`). */
export interface Clash {
  kind: 'room' | 'instructor' | 'member'
  date: string
  name: string
  a: ClashItem
  b: ClashItem
}

/** The series as the dialog sends it to create, update, preview or check it. */
export interface SeriesInput {
  kind: SeriesKind
  category: string | null
  title: string
  notes: string
  color: string | null
  memberId: number | null
  startDate: string
  allDay: boolean
  startTime: string | null
  durationMin: number | null
  days: number | null
  freq: Freq
  interval: number
  byWeekday: WeekdayCode[]
  untilDate: string | null
  count: number | null
  courseId: number | null
  roomId: number | null
  instructorId: number | null
  capacity: number | null
}

/** A stored series (`crm_series_get`): what the dialog sends, with its id and creation time. */
export interface Series extends SeriesInput {
  id: number
  createdAt: string
  /** Values stored without a meaning, by field: their stored texts. */
  kept?: Record<string, string>
}

export interface Room {
  id: number
  name: string
  capacity: number | null
  color: string | null
  archivedAt: string | null
  createdAt?: string
}

export interface Instructor {
  id: number
  name: string
  phone?: string | null
  color: string | null
  archivedAt: string | null
  createdAt?: string
}

export interface Course {
  id: number
  name: string
  description?: string | null
  color: string | null
  defaultCapacity: number | null
  defaultDurationMin: number | null
  defaultRoomId: number | null
  defaultInstructorId: number | null
  archivedAt: string | null
  createdAt?: string
  schedules?: unknown[]
}

/** One clash of a lesson series being edited (`crm_lesson_conflicts`). */
export interface LessonConflict {
  date: string
  startTime: string
  title: string
  kind: 'room' | 'instructor'
}

/** What a series change would do to bookings (`crm_series_impact`). */
export interface Impact {
  cancelledBookings: number
  lessons: number
  /** Lessons from today on left with more seats taken than their capacity by the change. */
  overCapacity: number
  /** The deletions, moves and done marks a "this and the following" change keeps. */
  kept: KeptException[]
}

/** An exception of an occurrence that a "this and the following" change keeps on the new series. */
export interface KeptException {
  occurrenceDate: string
  action: 'skip' | 'move' | 'keep'
  /** A move's day and time; null for the others. */
  date: string | null
  startTime: string | null
}

/** An empty place of the grid the dialog opens on. */
export interface EventSlot {
  date: string
  startTime?: string | null
  allDay?: boolean
}
