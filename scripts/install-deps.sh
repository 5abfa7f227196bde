#!/usr/bin/env bash
# Installs, from Debian's repositories, whatever the build and the tests need and the machine lacks.
# Safe to run again: it asks apt only for what is missing.
#   --bench     also the tools the comparison benchmark measures against
#   --package   also the tools that build and check the Debian package
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  clang libclang-rt-14-dev
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins
  libssl-dev libgtest-dev
  qt6-translations-l10n
  fonts-wqy-microhei
  xvfb xauth
  bindfs fuse3
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(age gnupg openssl time)
fi
if [[ "${1:-}" == "--package" ]]; then
  packages+=(dpkg-dev file lintian desktop-file-utils appstream man-db)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "需要安装：${missing[*]}（请以 root 身份运行）" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
