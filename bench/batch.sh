#!/usr/bin/env bash
# Many small files: one xiuling-cli call for all of them (-t) against one call
# each, as whole processes in /dev/shm, rounds interleaved; both encrypting and
# decrypting. Prints a table and writes it to bench/BATCH.md.
#   bench/batch.sh              (FILES=100 SIZE_KIB=4 RUNS=5 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
FILES=${FILES:-100}
SIZE_KIB=${SIZE_KIB:-4}
RUNS=${RUNS:-5}

./scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DXIULING_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench --target xiuling-cli xiuling-setup >/dev/null

W=$(mktemp -d /dev/shm/xiuling-batch.XXXXXX)
trap 'rm -rf "$W"' EXIT
mkdir "$W/inst" "$W/files"
cp build-bench/app/cli/xiuling-cli "$W/inst/"
build-bench/app/cli/xiuling-setup "$W/inst" >/dev/null
XL="$W/inst/xiuling-cli"
for i in $(seq -w 1 "$FILES"); do head -c "$((SIZE_KIB << 10))" /dev/urandom >"$W/files/f$i"; done

now() { date +%s.%N; }
# Seconds taken by the command given, as a whole.
timed() {
  local start end
  start=$(now)
  "$@" >/dev/null
  end=$(now)
  awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}
one_call() { "$XL" --quiet "$1" -t "$2" "$3"/*; }
one_each() {
  local f
  for f in "$3"/*; do
    if [[ $1 == encrypt ]]; then "$XL" --quiet encrypt "$f" "$2/$(basename "$f").xiuling"
    else "$XL" --quiet decrypt "$f" "$2/$(basename "$f" .xiuling)"; fi
  done
}

declare -A T
for round in $(seq 1 "$RUNS"); do
  for way in one_call one_each; do
    rm -rf "$W/sealed" "$W/opened" && mkdir "$W/sealed" "$W/opened"
    T[$way,encrypt]+="$(timed "$way" encrypt "$W/sealed" "$W/files") "
    T[$way,decrypt]+="$(timed "$way" decrypt "$W/opened" "$W/sealed") "
    cmp <(cat "$W"/files/*) <(cat "$W"/opened/*)  # every file came back whole
  done
  echo "round $round done" >&2
done

# median (min–max) of a list of numbers
summary() { printf '%s\n' $1 | sort -g | awk '{a[NR]=$1} END {printf "%.2f (%.2f–%.2f)", a[int((NR+1)/2)], a[1], a[NR]}'; }
ratios() {  # per round: one call / one call each
  paste -d' ' <(printf '%s\n' $1) <(printf '%s\n' $2) | awk '{print $1/$2}'
}
{
  echo "# Many small files: one call against one call each"
  echo
  echo "$FILES files of $SIZE_KIB KiB in /dev/shm, whole processes, $RUNS interleaved rounds; seconds as median (min–max)."
  echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')."
  echo
  echo "| | one call (\`-t\`) | one call each | one call ÷ one call each, per round |"
  echo "|---|---:|---:|---:|"
  for op in encrypt decrypt; do
    echo "| $op | $(summary "${T[one_call,$op]}") | $(summary "${T[one_each,$op]}") | $(summary "$(ratios "${T[one_call,$op]}" "${T[one_each,$op]}")") |"
  done
} | tee bench/BATCH.md
