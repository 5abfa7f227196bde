#!/usr/bin/env bash
# The window's file commands beside xiuling-cli on the same files: time and
# peak memory, encrypting and decrypting files of 1 and 4 GiB in /dev/shm,
# rounds interleaved. The window is the real one (its job off the GUI thread,
# its progress window drawn), driven by bench/window_bench.cpp; its time runs
# from the save dialog closing to the message box, xiuling-cli's is the whole
# process. Rounds alternate which of the two goes first, after a warm-up. Also
# opens the 4 GiB file under a 3 GB address-space limit. Prints a table and
# writes it to bench/WINDOW.md.
#   bench/window.sh             (SIZES_MIB="1024 4096" RUNS=5 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
SIZES_MIB=${SIZES_MIB:-1024 4096}
RUNS=${RUNS:-5}

source bench/common.sh
bench_setup window window_bench
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
WB=build-bench/bench/window_bench

now() { date +%s.%N; }
# Runs a command, leaving its seconds and its peak memory (MiB) in $secs and $mib.
measure() {
  local start end
  start=$(now)
  /usr/bin/time -f '%M' -o "$W/rss" "$@" >"$W/said"
  end=$(now)
  secs=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
  mib=$(awk '{ printf "%.0f", $1 / 1024 }' "$W/rss")
}
window() {  # encrypt|decrypt FROM TO: the job's own seconds
  measure "$WB" "$W/inst" "$@"
  secs=$(cat "$W/said")
}
cli() { measure "$XL" --quiet "$@"; }

summary() { printf '%s\n' $1 | sort -g | awk '{a[NR]=$1} END {printf "%.2f (%.2f–%.2f)", a[int((NR+1)/2)], a[1], a[NR]}'; }
most() { printf '%s\n' $1 | sort -g | tail -n 1; }
ratios() { paste -d' ' <(printf '%s\n' $1) <(printf '%s\n' $2) | awk '{print $1/$2}'; }

{
  echo "# The window beside xiuling-cli"
  echo
  echo "$(date +%F), $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'),"
  echo "$(free -g | awk '/^Mem:/ {print $2}') GiB. Files in /dev/shm, $RUNS interleaved rounds; seconds as median (min–max)."
  echo "The window's time runs from the save dialog closing to the message box; xiuling-cli's is the whole process."
  echo "Peak memory is the whole process's (maximum resident set). Made by \`bench/window.sh\`."
  echo
  echo "| file | | window: seconds | xiuling-cli: seconds | window ÷ cli, per round | window: peak MiB | cli: peak MiB |"
  echo "|---|---|---:|---:|---:|---:|---:|"
} >"$W/table"

for size in $SIZES_MIB; do
  head -c "$((size << 20))" /dev/zero | openssl enc -aes-128-ctr -nosalt -pass pass:bench 2>/dev/null >"$W/plain"
  "$XL" --quiet encrypt "$W/plain" "$W/sealed"
  declare -A T=() M=()
  one() {  # window|cli encrypt|decrypt: one timed run, its result checked and removed
    local from="$W/plain"
    [[ $2 == decrypt ]] && from="$W/sealed"
    "$1" "$2" "$from" "$W/out"
    [[ $2 == encrypt ]] || cmp "$W/plain" "$W/out"
    rm -f "$W/out"
  }
  for warm in window cli; do one "$warm" encrypt; one "$warm" decrypt; done
  for round in $(seq 1 "$RUNS"); do
    order="window cli"
    ((round % 2 == 0)) && order="cli window"
    for op in encrypt decrypt; do
      for who in $order; do
        one "$who" "$op"
        T[$who,$op]+="$secs "
        M[$who,$op]+="$mib "
      done
    done
    echo "$size MiB: round $round done" >&2
  done
  for op in encrypt decrypt; do
    echo "| $size MiB | $op | $(summary "${T[window,$op]}") | $(summary "${T[cli,$op]}") | $(summary "$(ratios "${T[window,$op]}" "${T[cli,$op]}")") | $(most "${M[window,$op]}") | $(most "${M[cli,$op]}") |" >>"$W/table"
  done
  if [[ $size -ge 4096 ]]; then
    # What the window could not do before it streamed: a file larger than the memory it may have.
    if (ulimit -v 3000000 && "$WB" "$W/inst" decrypt "$W/sealed" "$W/out" >/dev/null) && cmp -s "$W/plain" "$W/out"; then
      limited="opened under a 3 GB address-space limit (\`ulimit -v 3000000\`): yes"
    else
      limited="opened under a 3 GB address-space limit (\`ulimit -v 3000000\`): NO"
    fi
    echo >>"$W/table"
    echo "The $size MiB file $limited." >>"$W/table"
    rm -f "$W/out"
  fi
  rm -f "$W/plain" "$W/sealed"
done
tee bench/WINDOW.md <"$W/table"
