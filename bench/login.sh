#!/usr/bin/env bash
# What a session costs: xiuling-cli checking a small file with nobody logged in
# (the installation's K0, read from User.db: no key stretching at all), and the
# same logged in as Admin (one Argon2id of the password, 64 MiB and 3 passes),
# whole processes, rounds interleaved. Prints a table and writes it to bench/LOGIN.md.
#   bench/login.sh              (RUNS=15 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${RUNS:-15}

source bench/common.sh
bench_setup login
head -c 1024 /dev/urandom >"$W/small"
"$XL" --quiet encrypt "$W/small" "$W/small.xiuling" >/dev/null
PASSWORD="bench pass 2026"

# name | the arguments | standard input
CASES=(
  "nobody logged in|verify $W/small.xiuling|"
  "--user Admin|--user Admin verify $W/small.xiuling|$PASSWORD"
)
run() {
  local entry=${CASES[$1]} args input t0 t1
  args=${entry#*|}
  input=${args#*|}
  args=${args%|*}
  t0=$(date +%s%N)
  # shellcheck disable=SC2086 # the arguments are words
  printf '%s\n' "$input" | /usr/bin/time -f %M -o "$W/mem" "$XL" --quiet $args >/dev/null 2>&1
  t1=$(date +%s%N)
  echo "$(((t1 - t0) / 1000)) $(cat "$W/mem")" >>"$W/r.$1"
}
for round in $(seq 1 "$RUNS"); do
  for i in "${!CASES[@]}"; do run "$i"; done
done

summary() { sort -g | awk '{a[NR]=$1} END {printf "%.3f (%.3f–%.3f)", a[int((NR+1)/2)], a[1], a[NR]}'; }
seconds() { awk '{print $1 / 1e6}' "$W/r.$1" | summary; }
mib() { awk '{print $2 / 1024}' "$W/r.$1" | sort -g | awk '{a[NR]=$1} END {printf "%.0f", a[int((NR+1)/2)]}'; }
difference() { paste -d' ' "$W/r.1" "$W/r.0" | awk '{print ($1 - $3) / 1e6}' | summary; }
{
  echo "# What a session costs"
  echo
  echo "\`xiuling-cli verify\` of a 1 KiB file, whole processes, $RUNS interleaved rounds; seconds as median (min–max)."
  echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')."
  echo
  echo "| session | seconds | peak MiB |"
  echo "|---|---:|---:|"
  for i in "${!CASES[@]}"; do echo "| ${CASES[$i]%%|*} | $(seconds "$i") | $(mib "$i") |"; done
  echo
  echo "The login, per round (logged in − nobody): $(difference) s: one Argon2id. Nobody logged in stretches nothing."
} | tee bench/LOGIN.md
