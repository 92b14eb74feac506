/** Build version, shared with the core (window header, update check, workstation version check). */
export const APP_VERSION = '1.0.7'
