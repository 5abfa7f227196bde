#!/usr/bin/env bash
# Builds the Debian package and checks it without installing it:
#   packaging/build-package.sh        -> build-package/xiuling_<version>_<arch>.deb
# The desktop entry must pass desktop-file-validate, the package lintian with
# no error, and the package unpacked into a scratch folder must work: the
# command line prepares the user's data on first use and a file round-trips.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh --package
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DXIULING_BUILD_TESTS=OFF -DXIULING_BUILD_BENCH=OFF >/dev/null
cmake --build build-package
(cd build-package && cpack -G DEB >/dev/null)
deb=$(ls build-package/xiuling_*.deb)
echo "package: $deb"

desktop-file-validate packaging/xiuling.desktop
echo "desktop entry: valid"

echo "lintian:"
lintian --fail-on error --display-info "$deb" | sed 's/^/  /'

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$deb" "$scratch/root"
mkdir "$scratch/home"
head -c 3000000 /dev/urandom >"$scratch/plain"
cli=("$scratch/root/usr/bin/xiuling-cli")
env -u XDG_DATA_HOME -u XIULING_HOME HOME="$scratch/home" "${cli[@]}" --quiet encrypt "$scratch/plain" "$scratch/sealed" >/dev/null
password=$(sed -n 's/^AdminPassword="\(.*\)"$/\1/p' "$scratch/home/.local/share/xiuling/xiuling.ini")
echo "$password" | env -u XDG_DATA_HOME -u XIULING_HOME HOME="$scratch/home" \
  "${cli[@]}" --quiet --user Admin decrypt "$scratch/sealed" "$scratch/out" >/dev/null
cmp "$scratch/plain" "$scratch/out"
[[ $(stat -c %a "$scratch/home/.local/share/xiuling") == 700 ]]
echo "unpacked package: the data folder was prepared and a file round-tripped"
