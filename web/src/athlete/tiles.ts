// Map tiles of the OpenStreetMap standard scheme, through Leaflet (live map, session map) or as
// single images (route replay, `tileUrl` in ./net).
import type * as Leaflet from 'leaflet'
import type { NetConfig } from './net'

export const TILE_ATTRIBUTION = '© OpenStreetMap'
export const TILE_MAX_ZOOM = 19

let loading: Promise<typeof Leaflet> | null = null

/** Leaflet with its style sheet, loaded on first use. */
export function loadLeaflet(): Promise<typeof Leaflet> {
  loading ??= Promise.all([import('leaflet'), import('leaflet/dist/leaflet.css')]).then(([m]) => ((m as { default?: typeof Leaflet }).default ?? m) as typeof Leaflet)
  return loading
}

/** The tile layer of the configured tile service; a tile that fails leaves the background. */
export function tileLayer(L: typeof Leaflet, config: Pick<NetConfig, 'tileUrl' | 'tileHosts'>): Leaflet.TileLayer {
  return L.tileLayer(config.tileUrl, { subdomains: config.tileHosts, maxZoom: TILE_MAX_ZOOM, attribution: TILE_ATTRIBUTION })
}
