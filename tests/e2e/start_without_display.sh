#!/usr/bin/env bash
# Without a display the window cannot be built: the process says so on standard error and ends
# with status 101.
set -u
exe=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
err=$(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$tmp" XDG_DATA_HOME="$tmp/data" \
  XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache" "$exe" 2>&1 >/dev/null)
rc=$?
status=0
if [ "$rc" -ne 101 ]; then
  echo "exit status $rc, expected 101" >&2
  status=1
fi
case "$err" in
  "errore nell'avvio di quorvi Bravon: "*) ;;
  *) echo "unexpected message on standard error: $err" >&2; status=1 ;;
esac
exit $status
