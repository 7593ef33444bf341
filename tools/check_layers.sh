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

# The transfer engine stands alone: inside relay/ it uses only the HTTP client, the policy, the
# answers' error mapping and the scrubbing of errors, never the service client or its features.
engine_uses=" relay/http_client.h relay/policy.h relay/answers.h relay/scrub.h "
while IFS=: read -r file line text; do
  inc=$(sed -E 's/^#include "([^"]+)".*/\1/' <<<"$text")
  [[ "$inc" == relay/transfer/* || "$engine_uses" == *" $inc "* ]] && continue
  echo "$file:$line: the transfer engine may not include $inc"
  bad=1
done < <(grep -rnE '^#include "relay/' "$root/src/relay/transfer" --include='*.h' --include='*.cpp' | sed "s|^$root/||")
if [ "$bad" -ne 0 ]; then
  echo "transfer: the engine includes only $engine_uses and its own files" >&2
  exit 1
fi
echo "transfer: the engine stands alone"

# Inside app/. The shared headers below include no component. A component includes the shared
# headers and only components before it in `order`, so every arrow between components points one
# way. Only the store's own files and the composition root (app.h, app.cpp) include task_store.h;
# nothing in app/ but app.cpp includes app.h.
shared=" task task_views events folders own_tasks methods binder window_shell state_file "
order=(ui_packs model_catalog account console downloader job_follower submitter task_commands assets
       previews result_posters image_maker notices)
declare -A rank=()
for i in "${!order[@]}"; do rank[${order[$i]}]=$i; done
store_files=" task_store state_file history_merge app "
while IFS=: read -r file line text; do
  from=$(basename "$file"); from=${from%.*}
  to=$(sed -E 's/^#include "app\/([a-z_]+)\.h".*/\1/' <<<"$text")
  [ "$from" = "$to" ] && continue
  why=""
  if [ "$to" = task_store ]; then
    [[ "$store_files" == *" $from "* ]] || why="only the store and the composition root include task_store.h"
  elif [ "$to" = app ]; then
    why="only the composition root includes app.h"
  elif [[ "$shared" == *" $to "* ]]; then
    :
  elif [[ "$shared" == *" $from "* ]]; then
    why="a shared header includes no component"
  elif [ -n "${rank[$from]:-}" ] && [ -n "${rank[$to]:-}" ]; then
    [ "${rank[$to]}" -lt "${rank[$from]}" ] || why="$from may use only components before it: ${order[*]}"
  elif [ -z "${rank[$from]:-}" ] && [[ "$store_files" != *" $from "* ]]; then
    why="$from is in no list of check_layers.sh"
  fi
  if [ -n "$why" ]; then
    echo "$file:$line: $why ($text)"
    bad=1
  fi
done < <(grep -nE '^#include "app/' "$root"/src/app/*.h "$root"/src/app/*.cpp | sed "s|^$root/||")

# A task's status, submission state and run-time state change only through the store's
# transitions; everything else reads them.
while IFS= read -r hit; do
  echo "$hit: a task's state is written outside the store"
  bad=1
done < <(cd "$root" && grep -nE '(\.|->)(Status|Submit|Run\.[A-Za-z]+)[[:space:]]*=[^=]|restoreRecord\(' \
           src/app/*.h src/app/*.cpp src/shell/*.h src/shell/*.cpp |
         grep -vE '^src/app/(task_store|state_file|history_merge)\.cpp:|^src/app/task_store\.h:.*restoreRecord|^src/app/task\.cpp:[0-9]+:  v\.Status = ')

# The service client's façade is the composition root's alone: a component is handed the roles it
# uses (jobs, ledger, uploads, ...) and includes their headers, never the whole client.
while IFS= read -r hit; do
  echo "$hit: only the composition root includes the whole service client; include the roles used"
  bad=1
done < <(cd "$root" && grep -nE '^#include "relay/client\.h"' src/app/*.h src/app/*.cpp | grep -vE '^src/app/app\.h:')

if [ "$bad" -ne 0 ]; then
  echo "app: see the rules in tools/check_layers.sh" >&2
  exit 1
fi
echo "app: components include one way; task states change in the store only"

# Threads have owners. Background work goes to the App's executor; work that uses its caller's
# frame runs in a WorkerGroup the caller joins. Only these own threads of their own: the executor
# and the worker group themselves, the local server (joined when it stops), and the edge dialer,
# whose name lookups cannot be interrupted and whose losing dials are closed by a drain: those
# workers share only state they own with their caller.
threads_ok='^src/(base/(executor|worker|worker_group)\.(h|cpp)|shell/guarded_server\.(h|cpp)):'
while IFS= read -r hit; do
  echo "$hit: a thread without an owner (post to the executor or use a WorkerGroup)"
  bad=1
done < <(cd "$root" && grep -rnE 'std::(j)?thread[^:_]|\.detach\(\)|startWorker\(' src --include='*.h' --include='*.cpp' |
         grep -vE "$threads_ok" | grep -vE '^src/relay/edge_dialer\.cpp:.*startWorker\(')
if [ "$bad" -ne 0 ]; then
  echo "threads: see the rules in tools/check_layers.sh" >&2
  exit 1
fi
echo "threads: every thread has an owner"
