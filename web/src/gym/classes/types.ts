// The shapes the lesson panel and the catalogue screens read from the core's answers.

export interface Booking {
  id: number
  seriesId: number
  occurrenceDate: string
  memberId: number
  memberName: string
  status: string
  forced: string[]
  toNotify: boolean
  attendedAt: string | null
  [field: string]: unknown
}

export interface LessonDetail {
  seriesId: number
  occurrenceDate: string
  date: string
  startTime: string
  durationMin: number
  title: string
  notes: string
  color: string | null
  courseName: string
  past: boolean
  courseId: number | null
  roomId: number | null
  roomName: string | null
  instructorId: number | null
  instructorName: string | null
  capacity: number
  booked: number
  waiting: number
  toNotify: number
  bookings: Booking[]
}

/** What the panel needs of the lesson it opens on: an agenda item or one side of a clash. */
export interface LessonRef {
  seriesId: number
  occurrenceDate: string
  [field: string]: unknown
}

export interface SkippedMember {
  memberId: number
  memberName: string
  reason: string
  reasons?: string[]
}

export interface CopyResult {
  booked: number
  waiting: number
  skipped: SkippedMember[]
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
  phone: string | null
  color: string | null
  archivedAt: string | null
  createdAt?: string
}

export interface Schedule {
  seriesId: number
  freq: string
  byWeekday: string[] | null
  startDate: string
  untilDate: string | null
  startTime: string | null
  durationMin: number | null
  roomId: number | null
  roomName: string | null
  instructorId: number | null
  instructorName: string | null
  capacity: number | null
}

/** One course as stored (`crm_course_get`): its texts whole. */
export interface Course {
  id: number
  name: string
  description: string | null
  color: string | null
  defaultCapacity: number
  defaultDurationMin: number
  defaultRoomId: number | null
  defaultInstructorId: number | null
  archivedAt: string | null
  createdAt?: string
  /** Numbers stored without a meaning, by field: their stored texts. */
  kept?: Record<string, string>
}

/** A course as the list carries it (`crm_course_list`): its name's first 200 characters, its description's first 10,000, and its time slots. */
export interface CourseView extends Course {
  schedules: Schedule[]
}

/** What a course save sends. */
export interface CourseInput {
  name: string
  description: string
  color: string | null
  defaultCapacity: number
  defaultDurationMin: number
  defaultRoomId: number | null
  defaultInstructorId: number | null
  archived: boolean
  /** Fields shown as stored without a meaning and left: kept as stored. */
  keep?: string[]
}

export interface CatalogField {
  key: string
  label: string
  type: 'text' | 'number' | 'color'
}

/** An open form: the row's id (null for a new one), its archived state and each field's text. */
export interface CatalogRecord {
  id: number | null
  archived: boolean
  [field: string]: unknown
}

export interface CatalogRow {
  id: number
  name: string
  color: string | null
  archivedAt: string | null
  [field: string]: unknown
}
