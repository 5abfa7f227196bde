#!/usr/bin/env bash
# Inputs each fuzz target runs in a fixed time, here and in BASELINE (built
# from git into build-baseline/), rounds interleaved, each run from the seed
# corpus into a scratch folder as test.sh runs it. Prints a table and writes it
# to bench/FUZZ.md.
#   bench/fuzz.sh               (SECONDS_EACH=30 RUNS=3 BASELINE=aa92a91 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${SECONDS_EACH:-30}
RUNS=${RUNS:-3}
BASELINE=${BASELINE:-aa92a91}
TARGETS=(encrypted_file stream_open gcm user_file user_file_login)

./scripts/install-deps.sh --tests >/dev/null
build() {  # SOURCE BUILD
  CC=clang CXX=clang++ cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXIULING_FUZZ=ON >/dev/null
  cmake --build "$2" >/dev/null
}
base=build-baseline/$BASELINE
if [[ ! -d $base/fuzz-src ]]; then
  mkdir -p "$base/fuzz-src"
  git archive "$BASELINE" | tar x -C "$base/fuzz-src"
fi
build "$base/fuzz-src" "$base/fuzz"
build . build-fuzz

W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT
# runs BUILD TARGET -> inputs run
runs() {
  local work
  work=$(mktemp -d -p "$W")
  # Whatever an input brings down is kept in the build folder, as test.sh keeps it, never in the sources.
  "$1/tests/fuzz/fuzz_$2" -max_total_time="$SECONDS_EACH" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$1/bench-$2-" "$work" "tests/fuzz/corpus/$2" >"$W/log" 2>&1
  rm -rf "$work"
  sed -n 's/^stat::number_of_executed_units: *//p' "$W/log"
}

declare -A N
for round in $(seq 1 "$RUNS"); do
  for target in "${TARGETS[@]}"; do
    N[$target,base]+="$(runs "$base/fuzz" "$target") "
    N[$target,now]+="$(runs build-fuzz "$target") "
  done
  echo "round $round done" >&2
done

# Millions of inputs a minute: median (min–max).
summary() {
  printf '%s\n' $1 | sort -g |
    awk -v s="$SECONDS_EACH" '{a[NR]=$1 * 60 / s / 1e6} END {printf "%.2f (%.2f–%.2f)", a[int((NR+1)/2)], a[1], a[NR]}'
}
{
  echo "# Fuzzing depth"
  echo
  echo "Inputs each libFuzzer target runs, in millions a minute (measured over ${SECONDS_EACH} s, from the seed corpus,"
  echo "as test.sh runs them), here and in $BASELINE; median (min–max) of $RUNS interleaved rounds."
  echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'). Made by \`bench/fuzz.sh\`."
  echo
  echo "| target | $BASELINE | now |"
  echo "|---|---:|---:|"
  for target in "${TARGETS[@]}"; do
    echo "| fuzz_$target | $(summary "${N[$target,base]}") | $(summary "${N[$target,now]}") |"
  done
} | tee bench/FUZZ.md
