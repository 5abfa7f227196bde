#!/usr/bin/env bash
# Builds the Debian package and checks it without installing it:
#   packaging/build-package.sh        -> build-package/xiuling_<version>_<arch>.deb
# The desktop entry must pass desktop-file-validate, the package lintian with
# no error, the manual pages man --warnings (the Chinese ones with no blank
# inside Chinese text), the file managers' menus a check of their keys, and the
# package unpacked into a scratch folder must work: the command line prepares
# the user's data on first use, xiuling-setup makes its first account, and a
# file round-trips.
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
appstreamcli validate --no-net --pedantic packaging/org.example.xiuling.metainfo.xml >/dev/null
echo "AppStream metainfo: valid"

echo "lintian:"
lintian --fail-on error --display-info "$deb" | sed 's/^/  /'

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$deb" "$scratch/root"

# The manual pages as installed: English in any locale, Chinese in a UTF-8 one, without a troff warning.
for page in "$scratch"/root/usr/share/man/man1/*.1.gz; do
  warnings=$(LC_ALL=C MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [[ -z $warnings && -n $(LC_ALL=C man -l "$page" 2>/dev/null) ]] || { echo "$page: $warnings" >&2; exit 1; }
done
for page in "$scratch"/root/usr/share/man/zh_CN/man1/*.1.gz; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  [[ -z $warnings ]] || { echo "$page: $warnings" >&2; exit 1; }
done
packaging/check-chinese-blanks.sh "$scratch"/root/usr/share/man/zh_CN/man1/*.1.gz
echo "manual pages: clean in English and in Chinese, with no blank inside Chinese text"

# The type of sealed files, as a file manager finds it once the package is installed: by the suffix,
# and by the first eight bytes for a file without it.
update-mime-database "$scratch/root/usr/share/mime" 2>/dev/null  # it warns that the folder is not searched
mkdir "$scratch/home"
head -c 3000000 /dev/urandom >"$scratch/plain"
as_user=(env -u XDG_DATA_HOME -u XIULING_HOME HOME="$scratch/home")
cli=("$scratch/root/usr/bin/xiuling-cli")
data="$scratch/home/.local/share/xiuling"
# The first use prepares the data folder, which has no account yet: the command fails and says how to make one.
if "${as_user[@]}" "${cli[@]}" --quiet encrypt "$scratch/plain" "$scratch/sealed" 2>"$scratch/first-use"; then
  echo "the command line worked on a data folder without accounts" >&2
  exit 1
fi
grep -qF "xiuling-setup $data" "$scratch/first-use" || { cat "$scratch/first-use" >&2; exit 1; }
# The first account, as a script makes it: a random password from standard input.
password=$(head -c 12 /dev/urandom | base64 | tr -d "/+=")  # at most 16 characters: a password holds 19 bytes
echo "$password" | "${as_user[@]}" "$scratch/root/usr/bin/xiuling-setup" --password-stdin \
  --recovery-key-file "$scratch/home/recovery-key" "$data" >/dev/null 2>&1
[[ $(stat -c %a "$scratch/home/recovery-key") == 600 ]] || { echo "the recovery key is not its owner's alone" >&2; exit 1; }
"${as_user[@]}" "${cli[@]}" --quiet encrypt "$scratch/plain" "$scratch/sealed" >/dev/null
echo "$password" | "${as_user[@]}" "${cli[@]}" --quiet --user Admin decrypt "$scratch/sealed" "$scratch/out" >/dev/null
cmp "$scratch/plain" "$scratch/out"
cp "$scratch/sealed" "$scratch/no-suffix"
for file in sealed no-suffix; do
  type=$(XDG_DATA_DIRS="$scratch/root/usr/share" XDG_DATA_HOME="$scratch/nowhere" \
    gio info -a standard::content-type "$scratch/$file" | sed -n 's/^ *standard::content-type: //p')
  [[ $type == application/x-xiuling ]] || { echo "$file: content type '$type'" >&2; exit 1; }
done
head -c 1000 /dev/urandom >"$scratch/damaged.xiuling"  # the suffix alone names the type
type=$(XDG_DATA_DIRS="$scratch/root/usr/share" XDG_DATA_HOME="$scratch/nowhere" \
  gio info -a standard::content-type "$scratch/damaged.xiuling" | sed -n 's/^ *standard::content-type: //p')
[[ $type == application/x-xiuling ]] || { echo "damaged.xiuling: content type '$type'" >&2; exit 1; }
echo "the type of sealed files: application/x-xiuling, by suffix and by their first bytes"
# Sealed files open with the program: its menu entry takes files (%F) and says it handles the type.
update-desktop-database "$scratch/root/usr/share/applications"
handler=$(PATH="$scratch/root/usr/bin:$PATH" XDG_DATA_DIRS="$scratch/root/usr/share" XDG_DATA_HOME="$scratch/nowhere" \
  XDG_CONFIG_HOME="$scratch/nowhere" XDG_CONFIG_DIRS="$scratch/nowhere" gio mime application/x-xiuling | sed -n 's/^Default application for .*: //p')
[[ $handler == xiuling.desktop ]] || { echo "application/x-xiuling opens with '$handler'" >&2; exit 1; }
grep -qx 'Exec=xiuling %F' "$scratch/root/usr/share/applications/xiuling.desktop"
echo "sealed files open with xiuling.desktop (Exec=xiuling %F)"
packaging/check-file-manager-menus.sh "$scratch/root"
echo "context menus: 用岫翎加密 and 用岫翎解密 for Dolphin, Nemo, Caja and PCManFM, and scripts for Nautilus"
[[ $(stat -c %a "$scratch/home/.local/share/xiuling") == 700 ]]
echo "unpacked package: the data folder was prepared, its Admin made by xiuling-setup, and a file round-tripped"
