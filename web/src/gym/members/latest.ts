// Several loads of one screen can be in flight at once (a search typed in two bursts, a member page
// whose route changed). Only the answer of the newest request may reach the screen: an older one
// that arrives late is dropped.

export interface Latest {
  /** Starts a request; the returned check is true while no newer request has started. */
  begin(): () => boolean
}

export function latestOnly(): Latest {
  let counter = 0
  return {
    begin() {
      const mine = ++counter
      return () => mine === counter
    },
  }
}
