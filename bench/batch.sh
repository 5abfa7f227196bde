#!/usr/bin/env bash
# Many small files: one xiuling-cli call for all of them (-t) against one call
# each, and against the same one call in BASELINE, the last build that derived
# a key for every file (built from git into build-baseline/); as whole
# processes in /dev/shm, rounds interleaved; both encrypting and decrypting.
# Prints a table and writes it to bench/BATCH.md.
#   bench/batch.sh              (FILES=1000 SIZE_KIB=4 RUNS=3 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
FILES=${FILES:-1000}
SIZE_KIB=${SIZE_KIB:-4}
RUNS=${RUNS:-3}
BASELINE=${BASELINE:-45b919c}

source bench/common.sh
bench_setup batch
# The baseline, from the repository's history, built once.
if [[ ! -x build-baseline/$BASELINE/build/app/cli/xiuling-cli ]]; then
  rm -rf "build-baseline/$BASELINE" && mkdir -p "build-baseline/$BASELINE/src"
  git archive "$BASELINE" | tar x -C "build-baseline/$BASELINE/src"
  cmake -S "build-baseline/$BASELINE/src" -B "build-baseline/$BASELINE/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DXIULING_BUILD_TESTS=OFF >/dev/null
  cmake --build "build-baseline/$BASELINE/build" --target xiuling-cli xiuling-setup >/dev/null
fi

mkdir "$W/base" "$W/files"
cp "build-baseline/$BASELINE/build/app/cli/xiuling-cli" "$W/base/"
"build-baseline/$BASELINE/build/app/cli/xiuling-setup" "$W/base" >/dev/null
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
baseline() { "$W/base/xiuling-cli" --quiet "$1" -t "$2" "$3"/*; }
one_each() {
  local f
  for f in "$3"/*; do
    if [[ $1 == encrypt ]]; then "$XL" --quiet encrypt "$f" "$2/$(basename "$f").xiuling"
    else "$XL" --quiet decrypt "$f" "$2/$(basename "$f" .xiuling)"; fi
  done
}

declare -A T
for round in $(seq 1 "$RUNS"); do
  for way in one_call one_each baseline; do
    rm -rf "$W/sealed" "$W/opened" && mkdir "$W/sealed" "$W/opened"
    T[$way,encrypt]+="$(timed "$way" encrypt "$W/sealed" "$W/files") "
    T[$way,decrypt]+="$(timed "$way" decrypt "$W/opened" "$W/sealed") "
    cmp <(cat "$W"/files/*) <(cat "$W"/opened/*)  # every file came back whole
  done
  echo "round $round done" >&2
done

# median (min–max) of a list of numbers
summary() { printf '%s\n' $1 | sort -g | awk '{a[NR]=$1} END {printf "%.2f (%.2f–%.2f)", a[int((NR+1)/2)], a[1], a[NR]}'; }
ratios() {  # per round: the first over the second
  paste -d' ' <(printf '%s\n' $1) <(printf '%s\n' $2) | awk '{print $1/$2}'
}
{
  echo "# Many small files: one call against one call each, and against one call of $BASELINE"
  echo
  echo "$FILES files of $SIZE_KIB KiB in /dev/shm, whole processes, $RUNS interleaved rounds; seconds as median (min–max)."
  echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')."
  echo
  echo "$BASELINE is the last build that derived a key for every file (format version 1); this one derives once a command."
  echo
  echo "| | one call (\`-t\`) | one call each | one call of $BASELINE | one call ÷ one call each | $BASELINE ÷ one call |"
  echo "|---|---:|---:|---:|---:|---:|"
  for op in encrypt decrypt; do
    echo "| $op | $(summary "${T[one_call,$op]}") | $(summary "${T[one_each,$op]}") | $(summary "${T[baseline,$op]}") |" \
      "$(summary "$(ratios "${T[one_call,$op]}" "${T[one_each,$op]}")") | $(summary "$(ratios "${T[baseline,$op]}" "${T[one_call,$op]}")") |"
  done
} | tee bench/BATCH.md
