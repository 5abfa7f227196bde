#!/usr/bin/env bash
# Times xiuling-cli against cp, age, gpg and openssl, as whole processes, on a
# large random file in /dev/shm and on a 1 KiB one; prints one table and writes
# it to bench/RESULTS.md.
#   bench/compare.sh            (SIZE_MIB=1024 RUNS=5 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
SIZE_MIB=${SIZE_MIB:-1024}
RUNS=${RUNS:-5}

./scripts/install-deps.sh --bench
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DXIULING_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench --target xiuling-cli xiuling-setup >/dev/null

W=$(mktemp -d /dev/shm/xiuling-compare.XXXXXX)
trap 'rm -rf "$W"' EXIT
mkdir "$W/inst"
cp build-bench/app/xiuling-cli "$W/inst/"
build-bench/app/xiuling-setup "$W/inst" >/dev/null
XL="$W/inst/xiuling-cli"
echo "making a ${SIZE_MIB} MiB random file in /dev/shm" >&2
# (openssl is stopped by head once enough has been read, which is no failure)
{ openssl enc -aes-256-ctr -pass pass:filler -nosalt -pbkdf2 -in /dev/zero 2>/dev/null || true; } |
  head -c "$((SIZE_MIB << 20))" >"$W/big"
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

# run NAME_INDEX IN OUT -> appends "seconds kib" to $W/r.INDEX.SET
run() {
  local index=$1 in=$2 out=$3 set=$4 cmd
  cmd=${TOOLS[$index]#*|}
  cmd=${cmd//OUT/$out}
  cmd=${cmd//IN/$in}
  local t0 t1
  t0=$(date +%s%N)
  /usr/bin/time -f %M -o "$W/mem" bash -c "exec $cmd" >/dev/null
  t1=$(date +%s%N)
  echo "$(( (t1 - t0) / 1000 )) $(cat "$W/mem")" >>"$W/r.$index.$set"
}

median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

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
  echo
  echo "| tool | ${SIZE_MIB} MiB: seconds | × cp | peak memory MiB | × file size | 1 KiB: ms |"
  echo "|---|---:|---:|---:|---:|---:|"
  cp_us=$(cut -d' ' -f1 "$W/r.0.big" | median)
  for i in "${!TOOLS[@]}"; do
    us=$(cut -d' ' -f1 "$W/r.$i.big" | median)
    kib=$(cut -d' ' -f2 "$W/r.$i.big" | median)
    small=$(cut -d' ' -f1 "$W/r.$i.small" | median)
    awk -v n="${TOOLS[$i]%%|*}" -v us="$us" -v cp="$cp_us" -v kib="$kib" -v mib="$SIZE_MIB" -v small="$small" \
      'BEGIN { printf "| %s | %.3f | %.2f | %.0f | %.2f | %.1f |\n", n, us / 1e6, us / cp, kib / 1024, kib / 1024 / mib, small / 1e3 }'
  done
} | tee bench/RESULTS.md
