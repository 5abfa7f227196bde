#!/usr/bin/env bash
# Pipes: `cat IN | X > OUT` in /dev/shm for X = cat, xiuling-cli encrypt - -,
# xiuling-cli decrypt - -, age and age -d, rounds interleaved; the whole
# pipeline timed, the peak memory of X alone. Then xiuling-cli's peak memory on
# a stream four times as long, which must not grow. Prints a table and writes
# it to bench/PIPE.md.
#   bench/pipe.sh               (SIZE_MIB=1024 RUNS=5 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
SIZE_MIB=${SIZE_MIB:-1024}
RUNS=${RUNS:-5}

source bench/common.sh
bench_setup pipe
echo "making a ${SIZE_MIB} MiB random file in /dev/shm" >&2
random_file "$W/plain" "$SIZE_MIB"
age-keygen -o "$W/age.key" 2>/dev/null
RECIPIENT=$(age-keygen -y "$W/age.key")
"$XL" --quiet encrypt - - <"$W/plain" >"$W/plain.xl"
age -r "$RECIPIENT" <"$W/plain" >"$W/plain.age"

# name | the command X reading its standard input and writing its standard output | its input
TOOLS=(
  "cat|cat|plain"
  "xiuling-cli encrypt - -|$XL --quiet encrypt - -|plain"
  "xiuling-cli decrypt - -|$XL --quiet decrypt - -|plain.xl"
  "age|age -r $RECIPIENT|plain"
  "age -d|age -d -i $W/age.key|plain.age"
)

# run INDEX -> appends "microseconds kib" to $W/r.INDEX
run() {
  local entry=${TOOLS[$1]} name cmd input t0 t1
  name=${entry%%|*}
  cmd=${entry#*|}
  input=${cmd##*|}
  cmd=${cmd%|*}
  t0=$(date +%s%N)
  bash -c "cat '$W/$input' | /usr/bin/time -f %M -o '$W/mem' $cmd >'$W/out'"
  t1=$(date +%s%N)
  echo "$(((t1 - t0) / 1000)) $(cat "$W/mem")" >>"$W/r.$1"
  rm -f "$W/out"
}

for round in $(seq 1 "$RUNS"); do
  for i in "${!TOOLS[@]}"; do run "$i"; done
  echo "round $round done" >&2
done
# Every byte comes back: the stream opened from the stream sealed.
"$XL" --quiet decrypt - - <"$W/plain.xl" | cmp - "$W/plain"

# Peak memory at four times the length: zeros sealed and opened in one pipeline.
LONG_MIB=$((4 * SIZE_MIB))
head -c "$((LONG_MIB << 20))" /dev/zero | /usr/bin/time -f %M -o "$W/mem.enc" "$XL" --quiet encrypt - - |
  /usr/bin/time -f %M -o "$W/mem.dec" "$XL" --quiet decrypt - - | cmp - <(head -c "$((LONG_MIB << 20))" /dev/zero)

# median (min–max) of a column of numbers
summary() { sort -g | awk '{a[NR]=$1} END {printf "%.2f (%.2f–%.2f)", a[int((NR+1)/2)], a[1], a[NR]}'; }
seconds() { awk '{print $1 / 1e6}' "$W/r.$1" | summary; }
mib() { awk '{print $2 / 1024}' "$W/r.$1" | sort -g | awk '{a[NR]=$1} END {printf "%.0f", a[int((NR+1)/2)]}'; }
# per round: the time of A over the time of B
ratio() { paste -d' ' "$W/r.$1" "$W/r.$2" | awk '{print $1 / $3}' | summary; }
{
  echo "# Pipes: 1 GiB through \`cat IN | X > OUT\`"
  echo
  echo "$SIZE_MIB MiB of random bytes in /dev/shm, $RUNS interleaved rounds; the whole pipeline timed, seconds as median (min–max); the peak memory is X's alone."
  echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'); age $(age --version)."
  echo
  echo "| X | seconds | ÷ cat, per round | peak MiB |"
  echo "|---|---:|---:|---:|"
  for i in "${!TOOLS[@]}"; do
    echo "| ${TOOLS[$i]%%|*} | $(seconds "$i") | $(ratio "$i" 0) | $(mib "$i") |"
  done
  echo
  echo "| | per round |"
  echo "|---|---:|"
  echo "| age ÷ xiuling-cli encrypt - - | $(ratio 3 1) |"
  echo "| age -d ÷ xiuling-cli decrypt - - | $(ratio 4 2) |"
  echo
  echo "A stream of $LONG_MIB MiB (zeros) sealed and opened in one pipeline: peak $(( $(cat "$W/mem.enc") / 1024 )) MiB for \`encrypt - -\`, $(( $(cat "$W/mem.dec") / 1024 )) MiB for \`decrypt - -\`."
} | tee bench/PIPE.md
