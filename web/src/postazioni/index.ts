// The workstation state module: the state of this computer (standalone, main, or secondary of a
// main), the wrappers of the workstation commands, the error texts, and the two views.
export * from './azioni'
export { default as PostazioneBanner } from './PostazioneBanner.vue'
export { default as PostazioniSettings } from './PostazioniSettings.vue'
export {
  EVENTO_STATO,
  inPostazione,
  leggiStato,
  pagina,
  postazione,
  type ModoPostazione,
  type PrincipaleRiferimento,
  type StatoPostazione,
} from './stato'
