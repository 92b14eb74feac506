#!/usr/bin/env bash
# One-way layers: a file under <src>/<library>/ includes headers of its own library or of a
# library on a lower floor, never one beside it or above it. Floors, lowest first:
#   util ← platform, assets, store, tabelle ← crm, aggiornamenti ← postazioni ← ingressi
#   ← commands ← shell ← main
# Usage: layers.sh <src folder>; prints every offending line and ends with status 1.
set -euo pipefail
src=${1:?usage: layers.sh <src folder>}

declare -A floor=(
  [util]=0
  [platform]=1 [assets]=1 [store]=1 [tabelle]=1
  [crm]=2 [aggiornamenti]=2
  [postazioni]=3
  [ingressi]=4
  [commands]=5
  [shell]=6
  [main]=7
)
include_re='^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^/"]+)/'

status=0
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  text=${rest#*:}
  own=${file#"$src"/}
  own=${own%%/*}
  [[ $text =~ $include_re ]] || continue
  target=${BASH_REMATCH[1]}
  [ "$target" = "$own" ] && continue
  own_floor=${floor[$own]:-}
  target_floor=${floor[$target]:-}
  # An include of a folder that is no library (a system or generated header) is not ours to judge.
  if [ -z "$own_floor" ]; then
    echo "$file: the library \"$own\" has no floor in tests/layers/layers.sh"
    status=1
  elif [ -n "$target_floor" ] && [ "$target_floor" -ge "$own_floor" ]; then
    echo "$file:$line: $own (floor $own_floor) includes $target (floor $target_floor): $text"
    status=1
  fi
done < <(grep -rnE "$include_re" "$src" --include='*.hpp' --include='*.cpp' --include='*.h' --include='*.c' || true)
exit $status
