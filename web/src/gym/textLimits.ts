// The longest free texts the core stores, in characters: names and the other one-line texts; notes
// and descriptions. The forms stop typing there, and the core refuses anything longer.
export const TEXT_MAX = 200
export const NOTES_MAX = 10000
