#!/usr/bin/env bash
# Renders the window in each state on a real X server (Xvfb) into docs/*.png, and
# under a dark palette into docs/*-dark.png.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh --docs
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DXIULING_BUILD_TESTS=OFF -DXIULING_BUILD_BENCH=OFF >/dev/null
cmake --build build --target screens
unset QT_QPA_PLATFORM
xvfb-run -a -s "-screen 0 800x600x24" build/docs/screens docs
xvfb-run -a -s "-screen 0 800x600x24" build/docs/screens docs --dark
