// The phone link: receiver, codes, and the two dialogs of the athlete settings page.
export * from './receiver'
export * from './codes'
export { hasWebRtc, type CreatePeer } from './peer'
export { default as SyncReceiveModal } from './SyncReceiveModal.vue'
export { default as SyncQrLink } from './SyncQrLink.vue'
