#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test headless:
#   1. the sources against the house style (.clang-format);
#   2. the test suite;
#   3. the test suite again under AddressSanitizer and UndefinedBehaviorSanitizer,
#      with leak checks;
#   4. the engine's tests under ThreadSanitizer;
#   5. the engine built for aarch64 with Debian's cross compiler;
#   6. the Debian package, built and checked without installing it;
#   7. each fuzz target for a bounded time (FUZZ_SECONDS, 60 by default).
set -euo pipefail
cd "$(dirname "$0")"
FUZZ_SECONDS=${FUZZ_SECONDS:-60}

./scripts/install-deps.sh --tests --package
export QT_QPA_PLATFORM=offscreen

echo "== the sources in the house style (clang-format --dry-run)"
find app engine sys users tests bench docs resources \( -name '*.cpp' -o -name '*.h' \) \
  -not -path 'tests/data/*' -not -path 'tests/fuzz/corpus/*' -print0 |
  xargs -0 -n32 clang-format --dry-run --Werror

echo "== the test suite"
cmake -S . -B build-tests -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-tests
cmake --build build-tests --target screens  # the screenshots' program, outside the default build, kept building
ctest --test-dir build-tests --output-on-failure -j2

echo "== the test suite under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXIULING_SANITIZE=ON -DXIULING_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j2

echo "== the engine's and the pool's tests under ThreadSanitizer (the streaming pipeline, the whole-file threads)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXIULING_THREAD_SANITIZER=ON -DXIULING_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan --target engine_tests sys_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build-tsan/tests/engine/engine_tests --gtest_brief=1
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build-tsan/tests/sys/sys_tests --gtest_brief=1 --gtest_filter='WorkerPool*'

echo "== the engine built for aarch64 (off x86-64 it keeps to libcrypto's GCM)"
cmake -S . -B build-aarch64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DXIULING_ENGINE_ONLY=ON \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-aarch64

echo "== the Debian package"
./packaging/build-package.sh

echo "== fuzzing, ${FUZZ_SECONDS} s a target"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXIULING_FUZZ=ON >/dev/null
cmake --build build-fuzz
for target in encrypted_file stream_open gcm user_file user_file_login; do
  work=$(mktemp -d)
  status=0
  # New inputs go to a scratch folder; the seeds in the repository are only read.
  build-fuzz/tests/fuzz/fuzz_$target -max_total_time="$FUZZ_SECONDS" -timeout=30 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="build-fuzz/$target-" "$work" "tests/fuzz/corpus/$target" \
    >"build-fuzz/$target.log" 2>&1 || status=$?
  rm -rf "$work"
  grep -E '^(stat::number_of_executed_units|Done)' "build-fuzz/$target.log" | sed "s/^/fuzz_$target: /"
  if [[ $status -ne 0 ]]; then
    tail -n 40 "build-fuzz/$target.log" >&2
    echo "fuzz_$target found a fault: the input is in build-fuzz/$target-*; add it to tests/fuzz/regressions/$target" >&2
    exit 1
  fi
done
echo "fuzzing found nothing"
