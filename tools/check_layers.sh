#!/usr/bin/env bash
# Refuses an include from a higher layer: each folder may include only the layers listed for it.
# The dev service shares only `base` with the client, so it cannot agree with the client's bugs.
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
declare -A allowed=(
  [src/base]="base"
  [src/state]="base state"
  [src/relay]="base relay"
  [src/app]="base state relay app"
  [src/shell]="base state relay app shell"
  [devservice]="base"
)
bad=0
for dir in "${!allowed[@]}"; do
  while IFS=: read -r file line text; do
    layer=$(sed -E 's/^#include "([a-z_]+)\/.*/\1/' <<<"$text")
    case " ${allowed[$dir]} " in
      *" $layer "*) ;;
      *) echo "$file:$line: $dir may not include $layer/ ($text)"; bad=1 ;;
    esac
  done < <(grep -rnE '^#include "[a-z_]+/' "$root/$dir" --include='*.h' --include='*.cpp' | sed "s|^$root/||")
done
if [ "$bad" -ne 0 ]; then
  echo "layers: base <- state, relay <- app <- shell; the dev service uses base only" >&2
  exit 1
fi
echo "layers: every include goes down"
