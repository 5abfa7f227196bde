# What the benchmarks share; sourced by each, from the repository's root.

# bench_setup NAME [TARGET…]: installs what is missing, builds xiuling-cli,
# xiuling-setup and the targets named for Release in build-bench, and makes a
# work folder $W in /dev/shm (removed on exit) holding an installation with
# Admin (password "bench pass 2026"), whose xiuling-cli is $XL.
bench_setup() {
  local name=$1
  shift
  ./scripts/install-deps.sh --bench
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DXIULING_BUILD_TESTS=OFF >/dev/null
  cmake --build build-bench --target xiuling-cli xiuling-setup "$@" >/dev/null
  W=$(mktemp -d "/dev/shm/xiuling-$name.XXXXXX")
  trap 'rm -rf "$W"' EXIT
  mkdir "$W/inst"
  cp build-bench/app/cli/xiuling-cli "$W/inst/"
  # Its first account, as a script makes it: nobody logged in then seals under the installation's K0.
  echo "bench pass 2026" | build-bench/app/cli/xiuling-setup --password-stdin --recovery-key-file "$W/recovery-key" "$W/inst" >/dev/null 2>&1
  XL="$W/inst/xiuling-cli"
}

# random_file PATH MIB: that many MiB of random bytes, made quickly.
random_file() {
  # (openssl is stopped by head once enough has been read, which is no failure)
  { openssl enc -aes-256-ctr -pass pass:filler -nosalt -pbkdf2 -in /dev/zero 2>/dev/null || true; } |
    head -c "$(($2 << 20))" >"$1"
}
