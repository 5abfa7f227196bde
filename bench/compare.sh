#!/usr/bin/env bash
# Times xiuling-cli against cp, age, gpg and openssl, as whole processes, on a
# large random file in /dev/shm and on a 1 KiB one; prints one table and writes
# it to bench/RESULTS.md.
# Then xiuling-cli and cp alone on 1, 2, 4 and all cores (taskset), in
# /dev/shm and in a folder on a disk (cp followed by a sync of its copy, as
# xiuling-cli flushes), with the CPU time (user + sys) beside the wall time.
# Then the peak memory of xiuling-cli on a file four times as large, which
# streaming keeps where it was.
#   bench/compare.sh            (SIZE_MIB=1024 RUNS=5 DISK=build-bench by default)
set -euo pipefail
cd "$(dirname "$0")/.."
SIZE_MIB=${SIZE_MIB:-1024}
RUNS=${RUNS:-5}
DISK=${DISK:-build-bench}

source bench/common.sh
bench_setup compare
echo "making a ${SIZE_MIB} MiB random file in /dev/shm" >&2
random_file "$W/big" "$SIZE_MIB"
head -c 1024 /dev/urandom >"$W/small"
age-keygen -o "$W/age.key" 2>/dev/null
RECIPIENT=$(age-keygen -y "$W/age.key")
echo "benchmark passphrase" >"$W/pass"
export GNUPGHOME="$W/gnupg"
mkdir -m 700 "$GNUPGHOME"
GPG=(gpg --batch --yes --quiet --pinentry-mode loopback --passphrase-file "$W/pass")

# name | command, with IN and OUT standing for the files
TOOLS=(
  "cp|cp IN OUT.cp"
  "xiuling-cli encrypt|$XL encrypt IN OUT.xl"
  "xiuling-cli decrypt|$XL decrypt OUT.xl OUT.xl.plain"
  "age|age -r $RECIPIENT -o OUT.age IN"
  "age -d|age -d -i $W/age.key -o OUT.age.plain OUT.age"
  "gpg --symmetric|${GPG[*]} --symmetric --cipher-algo AES256 --compress-algo none -o OUT.gpg IN"
  "gpg -d|${GPG[*]} -o OUT.gpg.plain -d OUT.gpg"
  "openssl enc|openssl enc -aes-256-ctr -pbkdf2 -pass file:$W/pass -in IN -out OUT.ossl"
  "openssl enc -d|openssl enc -d -aes-256-ctr -pbkdf2 -pass file:$W/pass -in OUT.ossl -out OUT.ossl.plain"
)

# run NAME_INDEX IN OUT SET [CPUS] -> appends "microseconds kib cpu-microseconds" to $W/r.INDEX.SET
run() {
  local index=$1 in=$2 out=$3 set=$4 cpus=${5:-} cmd
  cmd=${TOOLS[$index]#*|}
  cmd=${cmd//OUT/$out}
  cmd=${cmd//IN/$in}
  [[ -n $cpus ]] && cmd="taskset -c $cpus $cmd"
  [[ $cmd == *"&&"* ]] || cmd="exec $cmd"
  local t0 t1
  t0=$(date +%s%N)
  /usr/bin/time -f "%M %U %S" -o "$W/mem" bash -c "$cmd" >/dev/null
  t1=$(date +%s%N)
  awk -v us="$(( (t1 - t0) / 1000 ))" '{printf "%d %d %d\n", us, $1, ($2 + $3) * 1e6}' "$W/mem" >>"$W/r.$index.$set"
}

# What the machine gives a cipher: whether xiuling's vector GCM runs here, and
# libcrypto's AES-256-GCM on one core and on all of them. Where the second is
# not about twice the first, the cores share their AES units, and every
# encrypting tool here is slower for it.
gcm_rate() {  # [-multi N] -> GB/s
  openssl speed -elapsed -seconds 2 -bytes 1048576 "$@" -evp aes-256-gcm 2>/dev/null |
    awk '/^AES-256-GCM/ {sub(/k$/, "", $2); printf "%.1f", $2 / 1e6}'
}
if grep -qw vaes /proc/cpuinfo && grep -qw vpclmulqdq /proc/cpuinfo && grep -qw avx512bw /proc/cpuinfo &&
  grep -qw avx512vl /proc/cpuinfo; then
  VECTOR_GCM="VAES and AVX-512: yes, xiuling seals with its vector GCM"
else
  VECTOR_GCM="VAES and AVX-512: no, xiuling seals with libcrypto's GCM"
fi
GCM_ONE=$(gcm_rate)
GCM_ALL=$(gcm_rate -multi "$(nproc)")

median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
# spread FILE COLUMN -> "median (min–max)" of that column, in seconds
spread() {
  cut -d' ' -f"$2" "$1" | sort -n |
    awk '{v[NR]=$1} END {printf "%.3f (%.3f–%.3f)", ((NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2) / 1e6, v[1] / 1e6, v[NR] / 1e6}'
}

for set in big small; do
  echo "timing the ${set} file: a warm-up, then ${RUNS} interleaved rounds" >&2
  for round in $(seq 0 "$RUNS"); do
    for i in "${!TOOLS[@]}"; do
      run "$i" "$W/$set" "$W/$set" "$set"
      # Outputs go as soon as they are not needed, so that no run pays for the memory of another's.
      case "${TOOLS[$i]%%|*}" in
        "xiuling-cli decrypt")
          cmp -s "$W/$set" "$W/$set.xl.plain" || { echo "xiuling-cli's decryption differs from the source" >&2; exit 1; } ;;
      esac
      case "${TOOLS[$i]%%|*}" in
        cp | *decrypt | *-d) rm -f "$W/$set".* ;;
      esac
    done
    if [[ $round == 0 ]]; then rm -f "$W"/r.*."$set"; fi  # the warm-up is not counted
  done
done

{
  echo "# Benchmark: xiuling-cli against other tools"
  echo
  echo "$(date -u +%Y-%m-%d), $(nproc) cores, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo),"
  echo "$(free -g | awk '/Mem:/ {print $2}') GiB, Linux $(uname -r). Files in /dev/shm; whole processes;"
  echo "median of ${RUNS} interleaved rounds after a warm-up. Made by \`bench/compare.sh\`."
  echo "${VECTOR_GCM}; libcrypto's AES-256-GCM: ${GCM_ONE} GB/s on one core, ${GCM_ALL} GB/s on all."
  echo
  echo "| tool | ${SIZE_MIB} MiB: seconds (min–max) | × cp | CPU seconds (min–max) | peak memory MiB | 1 KiB: ms |"
  echo "|---|---:|---:|---:|---:|---:|"
  cp_us=$(cut -d' ' -f1 "$W/r.0.big" | median)
  for i in "${!TOOLS[@]}"; do
    us=$(cut -d' ' -f1 "$W/r.$i.big" | median)
    lo=$(cut -d' ' -f1 "$W/r.$i.big" | sort -n | head -1)
    hi=$(cut -d' ' -f1 "$W/r.$i.big" | sort -n | tail -1)
    kib=$(cut -d' ' -f2 "$W/r.$i.big" | median)
    small=$(cut -d' ' -f1 "$W/r.$i.small" | median)
    cpu=$(spread "$W/r.$i.big" 3)
    awk -v n="${TOOLS[$i]%%|*}" -v us="$us" -v lo="$lo" -v hi="$hi" -v cp="$cp_us" -v cpu="$cpu" -v kib="$kib" -v small="$small" \
      'BEGIN { printf "| %s | %.3f (%.3f–%.3f) | %.2f | %s | %.0f | %.1f |\n", n, us / 1e6, lo / 1e6, hi / 1e6, us / cp, cpu, kib / 1024, small / 1e3 }'
  done
  echo
  # The time of each run divided by cp's in the same round: the machine's swings cancel out.
  echo "Per round, against the same round's cp (median, min–max):"
  echo
  for i in 1 2; do
    paste -d' ' "$W/r.$i.big" "$W/r.0.big" | awk '{print $1 / $3}' | sort -n |
      awk -v n="${TOOLS[$i]%%|*}" '{v[NR]=$1} END {printf "- %s: %.2f × cp (%.2f–%.2f)\n", n, (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2, v[1], v[NR]}'
  done
  for pair in "1 3" "2 4"; do
    set -- $pair
    paste -d' ' "$W/r.$2.big" "$W/r.$1.big" | awk '{print $1 / $3}' | sort -n |
      awk -v n="${TOOLS[$1]%%|*}" -v a="${TOOLS[$2]%%|*}" '{v[NR]=$1} END {printf "- %s: %.2f × faster than %s (%.2f–%.2f)\n", n, (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2, a, v[1], v[NR]}'
  done
} >"$W/table"

# The same three on 1, 2, 4 and all cores, in /dev/shm and on the disk: cores
# the writes cannot use must cost no CPU time. Every core count and place is a
# set of its own, all of them in each round.
mkdir -p "$DISK"
D=$(mktemp -d "$(realpath "$DISK")/xiuling-compare.XXXXXX")
trap 'rm -rf "$W" "$D"' EXIT
DISK_FS=$(findmnt -no FSTYPE -T "$D" || echo unknown)
cp "$W/big" "$D/big"
sync "$D/big"
ALL=$(nproc)
CORES=()
for n in 1 2 4 "$ALL"; do
  if ((n <= ALL)) && [[ " ${CORES[*]} " != *" $n "* ]]; then CORES+=("$n"); fi
done
# dd moves the bytes through a program's memory in the batches xiuling-cli uses, without a cipher: the least any
# tool that reads the bytes to encrypt them can do, which cp's in-kernel copy does not.
DISK_TOOLS=("cp && sync|cp IN OUT.cp && sync OUT.cp" "${TOOLS[1]}" "${TOOLS[2]}"
  "dd bs=512K, no cipher|dd if=IN of=OUT.dd bs=512K status=none && sync OUT.dd")
SHM_TOOLS=("${TOOLS[@]:0:3}" "dd bs=512K, no cipher|dd if=IN of=OUT.dd bs=512K status=none")
echo "timing cp and xiuling-cli on ${CORES[*]} cores, in /dev/shm and on ${DISK_FS}: ${RUNS} interleaved rounds" >&2
for round in $(seq 0 "$RUNS"); do
  for n in "${CORES[@]}"; do
    for place in shm disk; do
      if [[ $place == shm ]]; then TOOLS=("${SHM_TOOLS[@]}") dir=$W; else TOOLS=("${DISK_TOOLS[@]}") dir=$D; fi
      for i in 0 1 2 3; do
        # Each run finds the page cache as full as the others do: the decryption, which holds the sealed file
        # as well, runs with the source out of the cache (on a disk; tmpfs has no other place for it). On a
        # virtual machine that hands free memory back to its host, the run that needs more memory than was just
        # freed pays the host's faults for it, several times the copy, whichever tool it is.
        if [[ $place == disk && $i == 2 ]]; then dd if="$dir/big" iflag=nocache count=0 status=none; fi
        run "$i" "$dir/big" "$dir/big" "$place.$n" "0-$((n - 1))"
        case $i in 0 | 2 | 3) rm -f "$dir"/big.* ;; esac
        if [[ $place == disk && $i == 2 ]]; then cat "$dir/big" >/dev/null; fi
      done
    done
  done
  if [[ $round == 0 ]]; then rm -f "$W"/r.*.shm.* "$W"/r.*.disk.*; fi
done
TOOLS=("${SHM_TOOLS[@]}")
rm -rf "$D"
{
  echo
  echo "On 1, 2, 4 and all cores (\`taskset -c 0-N\`): xiuling-cli, cp and dd alone, in /dev/shm and in a folder on"
  echo "a disk (${DISK_FS}, where cp's copy is followed by \`sync\` of it, as xiuling-cli flushes what it writes;"
  echo "decryption with the source out of the page cache, so that every run finds it as full; dd reads and writes"
  echo "in xiuling-cli's batches and ciphers nothing: what is left of xiuling-cli's time beyond it is the cipher's);"
  echo "seconds of wall time and of CPU time (user + sys), median (min–max) of ${RUNS} interleaved rounds."
  echo
  echo "| cores | tool | /dev/shm: wall | /dev/shm: CPU | disk: wall | disk: CPU |"
  echo "|---:|---|---:|---:|---:|---:|"
  for n in "${CORES[@]}"; do
    for i in 0 1 2 3; do
      name=${SHM_TOOLS[$i]%%|*}
      echo "| $n | $name | $(spread "$W/r.$i.shm.$n" 1) | $(spread "$W/r.$i.shm.$n" 3) | $(spread "$W/r.$i.disk.$n" 1) | $(spread "$W/r.$i.disk.$n" 3) |"
    done
  done
} >>"$W/table"

# Peak memory on a file four times as large: the same as on the first, when nothing grows with the file.
echo "measuring the peak memory of xiuling-cli on $((4 * SIZE_MIB)) MiB" >&2
rm -f "$W"/big.* "$W/small"
for _ in 1 2 3 4; do cat "$W/big"; done >"$W/huge"
rm -f "$W/big"
/usr/bin/time -f %M -o "$W/mem.enc" "$XL" encrypt "$W/huge" "$W/huge.xl" >/dev/null
rm -f "$W/huge"
/usr/bin/time -f %M -o "$W/mem.dec" "$XL" decrypt "$W/huge.xl" "$W/huge.plain" >/dev/null
rm -f "$W/huge.xl" "$W/huge.plain"
{
  cat "$W/table"
  echo
  echo "Peak memory of xiuling-cli on $((4 * SIZE_MIB)) MiB: encrypt $(($(cat "$W/mem.enc") / 1024)) MiB, decrypt $(($(cat "$W/mem.dec") / 1024)) MiB."
} | tee bench/RESULTS.md
