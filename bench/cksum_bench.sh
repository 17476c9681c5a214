#!/usr/bin/env bash
# Usage: bench/cksum_bench.sh TOOL [RUNS]
#        bench/cksum_bench.sh -h | --help
#        cmake --build BUILD --target bench_cksum   (the same, with the built tool)
#
# Times our checksum tool against GNU coreutils' cksum on a 1 GiB file held in
# the page cache, in both of its forms, and prints the speed ratios.
#
# TOOL is the built tools/cksum program; RUNS (default 7) is how often each
# command runs; the best run counts, because other load on the machine can
# only make a run slower. The file is made in $CKSUM_BENCH_DIR (default
# /dev/shm, which is memory) and removed afterwards. A ratio above 1 means our
# tool is faster than GNU cksum.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=../scripts/lib/common.sh
. "$(dirname "$0")/../scripts/lib/common.sh"

for argument; do
  case $argument in
    -*) other_argument "$argument" ;;
  esac
done
[ $# -ge 1 ] || refuse "TOOL is missing"
[ $# -le 2 ] || other_argument "$3"
tool=$1
# shellcheck disable=SC2034 # read by positive_integer
RUNS=${2:-}
runs=$(positive_integer RUNS 7) || exit
gnu=${GNU_CKSUM:-/usr/bin/cksum}
dir=${CKSUM_BENCH_DIR:-/dev/shm}
size=$((1024 * 1024 * 1024))

# Known before the 1 GiB is written, not after.
if ! command -v "$tool" >/dev/null; then
  echo "$script: $tool is not a program" >&2
  exit 1
fi
case $("$gnu" --version 2>/dev/null || true) in
  *"GNU coreutils"*) ;;
  *) echo "$gnu is not GNU coreutils' cksum" >&2; exit 1 ;;
esac

file=$(mktemp "$dir/cksum_bench.XXXXXX")
trap 'rm -f "$file"' EXIT
head -c "$size" /dev/urandom >"$file"
# Twice: the first read may still be settling the pages in.
cat "$file" >/dev/null
cat "$file" >/dev/null

# Same words as GNU's, or the timing compares different work.
if [ "$("$tool" "$file")" != "$("$gnu" "$file")" ]; then
  echo "$tool and $gnu disagree on $file" >&2
  exit 1
fi

names=("GNU cksum" "cksum" "cksum -o 3")
commands=("$gnu" "$tool" "$tool -o 3")
best=()
for i in "${!commands[@]}"; do best[i]=0; done

# Interleaved, so that a slow spell of the machine hits every command alike.
for ((run = 0; run < runs; run++)); do
  for i in "${!commands[@]}"; do
    start=$(date +%s%N)
    ${commands[i]} "$file" >/dev/null
    ns=$(($(date +%s%N) - start))
    if [ "${best[i]}" -eq 0 ] || [ "$ns" -lt "${best[i]}" ]; then
      best[i]=$ns
    fi
  done
done

printf '1 GiB in the page cache, best of %d runs\n' "$runs"
printf '%-12s %9s %8s %14s\n' command ms GB/s "ratio to GNU"
for i in "${!commands[@]}"; do
  awk -v name="${names[i]}" -v ns="${best[i]}" -v gnu="${best[0]}" -v bytes="$size" \
    'BEGIN { printf "%-12s %9.1f %8.2f %14.2f\n", name, ns / 1e6, bytes / ns, gnu / ns }'
done
