#!/bin/sh
# Coverage of one fuzz target over its corpora, from libFuzzer's own
# -print_coverage (no second build): the functions of src/ and tools/ the
# inputs reach, the files they are in, and the edges taken inside them.
#   fuzz/coverage.sh TARGET_BINARY FILES_OUT DIR...
# prints one line and writes the reached files, one a line, to FILES_OUT.
set -e
binary=$1 files=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
dirs=""
for d in "$@"; do [ -d "$d" ] && dirs="$dirs $d"; done
# shellcheck disable=SC2086
"$binary" -runs=0 -print_coverage=1 -timeout=20 -rss_limit_mb=2048 $dirs 2>&1 |
  awk -v root="$root/" -v files="$files" '
    /^COVERED_FUNC:/ {
      place = $NF; sub(/:[0-9]+$/, "", place)
      if (index(place, root "src/") != 1 && index(place, root "tools/") != 1) next
      split($5, e, "/"); taken += e[1]; total += e[2]; functions++
      file = substr(place, length(root) + 1)
      if (!(file in seen)) { seen[file] = 1; n++; print file > files }
    }
    END {
      printf "%d functions in %d files of src/ and tools/, %d of their %d edges\n",
        functions, n, taken, total
    }'
