// The application's router: hash history, the route table and the guards.
import { createRouter, createWebHashHistory, type Router, type RouterHistory } from 'vue-router'
import { createFirstRunGuard } from './guards'
import { routes } from './routes'

export { routes } from './routes'
export { createFirstRunGuard, requireDesktop, thinkCenterGuard } from './guards'

/**
 * A router over `history` (hash history by default) with the first-run guard registered. Each
 * router has its own first-run flag, so one router lives as long as the page.
 */
export function createAppRouter(history: RouterHistory = createWebHashHistory()): Router {
  const router = createRouter({ history, routes })
  router.beforeEach(createFirstRunGuard())
  return router
}
