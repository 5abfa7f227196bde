#!/usr/bin/env bash
# Installs, from Debian's repositories, whatever the build needs and the machine lacks; each flag adds
# what one more task needs, and several may be given. Safe to run again: it asks apt only for what is
# missing.
#   (none)      building and running the program
#   --tests     the test suite, the format check, the sanitizers, the fuzzers, the FUSE mount and the aarch64 compile;
#               the screen-reader test's X server, buses and AT-SPI client library
#   --docs      rendering the screenshots on a virtual X server
#   --desktop   driving the real window on a virtual X server as a user would (a window manager, xdotool,
#               a file manager and a text editor to open files in)
#   --bench     the tools the comparison benchmark measures against
#   --package   the tools that build and check the Debian package
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins
  libssl-dev libargon2-dev libzxcvbn-dev
  qt6-translations-l10n
  fonts-wqy-microhei
)
cross=0
for flag in "$@"; do
  case "$flag" in
    --tests)
      packages+=(clang clang-format libclang-rt-14-dev libgtest-dev bindfs fuse3 g++-aarch64-linux-gnu libssl-dev:arm64 libargon2-dev:arm64
        xvfb dbus-daemon at-spi2-core libatspi2.0-dev)
      cross=1
      ;;
    --docs) packages+=(xvfb xauth) ;;
    --desktop) packages+=(xvfb xauth openbox xdotool wmctrl x11-apps imagemagick xdg-utils mousepad pcmanfm) ;;
    --bench) packages+=(age gnupg openssl time) ;;
    --package) packages+=(dpkg-dev file lintian desktop-file-utils appstream man-db shared-mime-info libglib2.0-bin) ;;
    *)
      echo "install-deps.sh: 无法识别的选项 $flag" >&2
      exit 2
      ;;
  esac
done

as_root() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "$1（请以 root 身份运行）" >&2
    exit 1
  fi
}

# The engine is also compiled for aarch64, against libcrypto's arm64 headers (Debian's multiarch).
added_architecture=0
if ((cross)) && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  as_root "需要添加 arm64 架构"
  dpkg --add-architecture arm64
  added_architecture=1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} || added_architecture)); then
  as_root "需要安装：${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  if ((${#missing[@]})); then
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
fi
