// The route table. Every page is a module of its own, fetched the first time its route is
// entered. Routes are referred to by path or by name; the names are part of the interface.
import type { RouteLocation, RouteRecordRaw } from 'vue-router'
import { requireDesktop, thinkCenterGuard } from './guards'

/** An athlete's page under a new address: same athlete, fixed page and query. */
const athletePage =
  (name: string, query?: Record<string, string>) =>
  (to: RouteLocation) => ({ name, params: { vaultId: to.params.vaultId }, query })

export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'roster', component: () => import('@/views/RosterView.vue') },
  { path: '/import', name: 'import', component: () => import('@/views/ImportView.vue') },
  { path: '/a/:vaultId', name: 'overview', component: () => import('@/views/AthleteOverview.vue') },
  { path: '/a/:vaultId/s/:kind/:id', name: 'session', component: () => import('@/views/SessionView.vue') },
  { path: '/a/:vaultId/cardio', name: 'cardio', component: () => import('@/views/CardioOverview.vue') },
  {
    path: '/a/:vaultId/cardio/import',
    name: 'cardio-import',
    component: () => import('@/views/CardioImportView.vue'),
  },
  { path: '/a/:vaultId/strength', name: 'strength', component: () => import('@/views/StrengthOverview.vue') },
  {
    path: '/a/:vaultId/strength/compare',
    name: 'strength-compare',
    component: () => import('@/views/StrengthCompare.vue'),
  },
  {
    path: '/a/:vaultId/strength/ex/:name',
    name: 'exercise',
    component: () => import('@/views/ExerciseProgress.vue'),
  },
  { path: '/a/:vaultId/load', name: 'load', component: () => import('@/views/LoadFormView.vue') },
  { path: '/a/:vaultId/twin', name: 'twin', component: () => import('@/views/DigitalTwinView.vue') },
  {
    path: '/a/:vaultId/measurements',
    name: 'measurements',
    component: () => import('@/views/MeasurementsView.vue'),
  },
  { path: '/a/:vaultId/records', redirect: athletePage('load') },
  { path: '/a/:vaultId/hrv', redirect: athletePage('load') },
  { path: '/a/:vaultId/video', name: 'video', component: () => import('@/views/VideoAnalysisView.vue') },
  { path: '/a/:vaultId/vbt', redirect: athletePage('video', { tab: 'vbt' }) },
  { path: '/a/:vaultId/formcheck', redirect: athletePage('video', { tab: 'form' }) },
  { path: '/a/:vaultId/settings', name: 'settings', component: () => import('@/views/AthleteSettings.vue') },
  { path: '/a/:vaultId/live', name: 'live', component: () => import('@/views/LiveSessionView.vue') },
  { path: '/settings', name: 'app-settings', component: () => import('@/views/AppSettings.vue') },
  {
    path: '/crm/ingressi',
    name: 'crm-visits',
    component: () => import('@/views/VisitsView.vue'),
    beforeEnter: requireDesktop,
  },
  {
    path: '/crm/agenda',
    name: 'crm-agenda',
    component: () => import('@/views/AgendaView.vue'),
    beforeEnter: requireDesktop,
  },
  { path: '/crm', name: 'crm', component: () => import('@/views/CrmHomeView.vue'), beforeEnter: requireDesktop },
  {
    path: '/crm/iscritti',
    name: 'crm-members',
    component: () => import('@/views/MembersView.vue'),
    beforeEnter: requireDesktop,
  },
  {
    path: '/crm/iscritti/nuovo',
    name: 'crm-member-new',
    component: () => import('@/views/MemberView.vue'),
    beforeEnter: requireDesktop,
  },
  {
    path: '/crm/iscritti/importa',
    name: 'crm-members-import',
    component: () => import('@/views/MembersImportView.vue'),
    beforeEnter: requireDesktop,
  },
  {
    path: '/crm/iscritti/:id',
    name: 'crm-member',
    component: () => import('@/views/MemberView.vue'),
    beforeEnter: requireDesktop,
  },
  {
    path: '/crm/piani',
    name: 'crm-plans',
    component: () => import('@/views/PlansView.vue'),
    beforeEnter: requireDesktop,
  },
  {
    path: '/crm/corsi',
    name: 'crm-courses',
    component: () => import('@/views/CoursesView.vue'),
    beforeEnter: requireDesktop,
  },
  {
    path: '/crm/sale',
    name: 'crm-rooms',
    component: () => import('@/views/RoomsView.vue'),
    beforeEnter: requireDesktop,
  },
  {
    path: '/crm/report',
    name: 'crm-report',
    component: () => import('@/views/ReportView.vue'),
    beforeEnter: requireDesktop,
  },
  {
    path: '/think',
    name: 'think',
    component: () => import('@/views/ThinkCenterView.vue'),
    beforeEnter: thinkCenterGuard,
  },
  { path: '/disclaimer', name: 'disclaimer', component: () => import('@/views/DisclaimerView.vue') },
  { path: '/privacy', name: 'privacy', component: () => import('@/views/PrivacyView.vue') },
  { path: '/math', name: 'math', component: () => import('@/views/MathModelsView.vue') },
  { path: '/manuale/:capitolo?', name: 'manual', component: () => import('@/views/ManualView.vue') },
]
