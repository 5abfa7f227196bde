#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DXIULING_BUILD_TESTS=OFF -DXIULING_BUILD_BENCH=OFF >/dev/null
cmake --build build --target installation

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
  echo "xiuling: 没有图形显示（DISPLAY 未设置），无法打开窗口。" >&2
  exit 1
fi
exec installation/xiuling
