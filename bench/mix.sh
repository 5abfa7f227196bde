#!/usr/bin/env bash
# The most common mix there is: a folder of 1,000 documents of 4 KiB and one
# video of 512 MiB whose turn comes last, sealed and opened in one xiuling-cli
# call (-t), against the same bytes as one file; and the same mix by
# BASELINE, the last build that began a batch's files in the order they were
# named and whose threads all wrote into one file at once (built from git into
# build-baseline/). Whole processes in /dev/shm, rounds interleaved.
# Then four large files side by side (SIDE_MIB each) in one call against cp
# of the same files, on 2 cores and on all, wall and CPU time: the cores a
# batch's files use must keep to the same CPU time a byte as one file does.
# Prints the tables and writes them to bench/MIX.md.
#   bench/mix.sh                (FILES=1000 SIZE_KIB=4 BIG_MIB=512 SIDE_MIB=256 RUNS=5 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
FILES=${FILES:-1000}
SIZE_KIB=${SIZE_KIB:-4}
BIG_MIB=${BIG_MIB:-512}
SIDE_MIB=${SIDE_MIB:-256}
RUNS=${RUNS:-5}
BASELINE=${BASELINE:-c8104a2}

source bench/common.sh
bench_setup mix
if [[ ! -x build-baseline/$BASELINE/build/app/cli/xiuling-cli ]]; then
  rm -rf "build-baseline/$BASELINE" && mkdir -p "build-baseline/$BASELINE/src"
  git archive "$BASELINE" | tar x -C "build-baseline/$BASELINE/src"
  cmake -S "build-baseline/$BASELINE/src" -B "build-baseline/$BASELINE/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DXIULING_BUILD_TESTS=OFF >/dev/null
  cmake --build "build-baseline/$BASELINE/build" --target xiuling-cli xiuling-setup >/dev/null
fi
# The baseline's binary in a copy of this installation: the same accounts, the same keys.
cp -a "$W/inst" "$W/base"
cp "build-baseline/$BASELINE/build/app/cli/xiuling-cli" "$W/base/xiuling-cli"

mkdir "$W/files" "$W/one"
for i in $(seq -w 1 "$FILES"); do head -c "$((SIZE_KIB << 10))" /dev/urandom >"$W/files/f$i"; done
random_file "$W/files/video" "$BIG_MIB"  # after every f…: the last file of the command
cat "$W"/files/* >"$W/one/all"

now() { date +%s.%N; }
timed() {
  local start end
  start=$(now)
  "$@" >/dev/null
  end=$(now)
  awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}
mix() { "$1" --quiet "$2" -t "$3" "$4"/*; }

declare -A T
for round in $(seq 0 "$RUNS"); do  # round 0 warms up
  for way in mix one base; do
    rm -rf "$W/sealed" "$W/opened" && mkdir "$W/sealed" "$W/opened"
    case $way in
      mix | base)
        bin=$XL && [[ $way == base ]] && bin=$W/base/xiuling-cli
        e=$(timed mix "$bin" encrypt "$W/sealed" "$W/files")
        d=$(timed mix "$bin" decrypt "$W/opened" "$W/sealed")
        cmp <(cat "$W"/files/*) <(cat "$W"/opened/*) ;;
      one)
        e=$(timed "$XL" --quiet encrypt "$W/one/all" "$W/sealed/all.xiuling")
        d=$(timed "$XL" --quiet decrypt "$W/sealed/all.xiuling" "$W/opened/all")
        cmp "$W/one/all" "$W/opened/all" ;;
    esac
    if ((round > 0)); then
      T[$way,encrypt]+="$e "
      T[$way,decrypt]+="$d "
    fi
  done
  rm -rf "$W/sealed" "$W/opened"
  echo "round $round done" >&2
done

summary() { printf '%s\n' $1 | sort -g | awk '{a[NR]=$1} END {printf "%.3f (%.3f–%.3f)", a[int((NR+1)/2)], a[1], a[NR]}'; }
ratios() { paste -d' ' <(printf '%s\n' $1) <(printf '%s\n' $2) | awk '{print $1/$2}'; }
{
  echo "# A folder of documents with one video in it"
  echo
  echo "$FILES files of $SIZE_KIB KiB and one of $BIG_MIB MiB begun last, in one \`xiuling-cli -t\` call, against the same"
  echo "bytes as one file, and against the same call of $BASELINE (files begun in the order named). /dev/shm,"
  echo "whole processes, $RUNS interleaved rounds after a warm-up; seconds as median (min–max), ratios per round."
  echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'). Made by \`bench/mix.sh\`."
  echo
  echo "| | the mix, one call | the same bytes as one file | the mix by $BASELINE | mix ÷ one file | $BASELINE ÷ mix |"
  echo "|---|---:|---:|---:|---:|---:|"
  for op in encrypt decrypt; do
    echo "| $op | $(summary "${T[mix,$op]}") | $(summary "${T[one,$op]}") | $(summary "${T[base,$op]}") |" \
      "$(summary "$(ratios "${T[mix,$op]}" "${T[one,$op]}")") | $(summary "$(ratios "${T[base,$op]}" "${T[mix,$op]}")") |"
  done
} >"$W/table"

# Four large files side by side.
rm -rf "$W/files" "$W/one"
mkdir "$W/side" "$W/sealed-side"
for i in 1 2 3 4; do random_file "$W/side/s$i" "$SIDE_MIB"; done
"$XL" --quiet encrypt -t "$W/sealed-side" "$W"/side/s?
SIDES=("$W"/side/s?)
SEALED=("$W"/sealed-side/s?.xiuling)
CORES=(2 "$(nproc)")
(($(nproc) > 2)) || CORES=("$(nproc)")
# side WAY N -> appends "wall cpu" (seconds) to $W/s.WAY.N
side() {
  local way=$1 n=$2 start end
  local cmd=(cp "${SIDES[@]}" "$W/out/")
  case $way in
    encrypt) cmd=("$XL" --quiet encrypt -t "$W/out" "${SIDES[@]}") ;;
    decrypt) cmd=("$XL" --quiet decrypt -t "$W/out" "${SEALED[@]}") ;;
  esac
  rm -rf "$W/out" && mkdir "$W/out"
  start=$(now)
  /usr/bin/time -f "%U %S" -o "$W/side.time" taskset -c "0-$((n - 1))" "${cmd[@]}" >/dev/null
  end=$(now)
  awk -v a="$start" -v b="$end" '{print b - a, $1 + $2}' "$W/side.time" >>"$W/s.$way.$n"
}
for round in $(seq 0 "$RUNS"); do
  for n in "${CORES[@]}"; do
    for way in cp encrypt decrypt; do side "$way" "$n"; done
  done
  if ((round == 0)); then rm -f "$W"/s.*; fi
  echo "side by side: round $round done" >&2
done
field() { cut -d' ' -f"$2" "$1" | tr '\n' ' '; }
{
  cat "$W/table"
  echo
  echo "Four files of $SIDE_MIB MiB side by side, in one \`xiuling-cli -t\` call, against \`cp\` of the same four files into a"
  echo "folder; on 2 cores and on all (\`taskset -c 0-N\`), $RUNS interleaved rounds after a warm-up; seconds of wall time"
  echo "and of CPU time (user + sys) as median (min–max), and the CPU time against cp's in the same round."
  echo
  echo "| cores | | wall | CPU | CPU ÷ cp's |"
  echo "|---:|---|---:|---:|---:|"
  for n in "${CORES[@]}"; do
    for way in cp encrypt decrypt; do
      echo "| $n | $way | $(summary "$(field "$W/s.$way.$n" 1)") | $(summary "$(field "$W/s.$way.$n" 2)") |" \
        "$(summary "$(ratios "$(field "$W/s.$way.$n" 2)" "$(field "$W/s.cp.$n" 2)")") |"
    done
  done
} | tee bench/MIX.md
