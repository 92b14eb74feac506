#!/usr/bin/env bash
# One-way layers: a file under <src>/<library>/ includes headers of its own library or of a
# library on a lower floor, never one beside it or above it. Floors, lowest first:
#   util ← platform, assets, store, tabelle ← crm, aggiornamenti ← postazioni ← ingressi
#   ← commands ← shell ← main
# Usage: layers.sh <src folder>; prints every offending line and ends with status 1.
set -euo pipefail
src=${1:?usage: layers.sh <src folder>}

floor() {
  case $1 in
    util) echo 0 ;;
    platform | assets | store | tabelle) echo 1 ;;
    crm | aggiornamenti) echo 2 ;;
    postazioni) echo 3 ;;
    ingressi) echo 4 ;;
    commands) echo 5 ;;
    shell) echo 6 ;;
    main) echo 7 ;;
    *) echo "" ;;
  esac
}

status=0
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  text=${rest#*:}
  own=${file#"$src"/}
  own=${own%%/*}
  target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^/"]+)\/.*/\1/' <<<"$text")
  [ "$target" = "$own" ] && continue
  own_floor=$(floor "$own")
  target_floor=$(floor "$target")
  if [ -z "$own_floor" ]; then
    echo "$file: the library \"$own\" has no floor in tests/layers/layers.sh"
    status=1
  elif [ -n "$target_floor" ] && [ "$target_floor" -lt "$own_floor" ]; then
    continue
  elif [ -n "$target_floor" ]; then
    echo "$file:$line: $own (floor $own_floor) includes $target (floor $target_floor): $text"
    status=1
  fi
  # An include of a folder that is no library (a system or generated header) is not ours to judge.
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^/"]+/' "$src" \
           --include='*.hpp' --include='*.cpp' --include='*.h' --include='*.c' || true)
exit $status
