#!/usr/bin/env bash
# Checks the file managers' context menus in an unpacked package. None of these
# formats is one that desktop-file-validate knows (Type=Service, a Nemo action,
# Type=Action), so each file is parsed here as the key file it is: groups, keys
# once each, the keys its file manager requires, and what the entry offers and
# runs. The Nautilus scripts are run against a stand-in for the window.
#   packaging/check-file-manager-menus.sh ROOT     (ROOT/usr/share/...)
set -euo pipefail
root=$1
share=$root/usr/share
failed=0
fail() {
  echo "$1: $2" >&2
  failed=1
}

# Sets e to group<TAB>key<TAB>value, one line an entry, after checking the file's structure.
read_entries() {
  iconv -f UTF-8 -t UTF-8 "$1" >/dev/null 2>&1 || fail "$1" "not UTF-8"
  e=$(awk -v file="$1" '
    function bad(what) { printf "%s:%d: %s\n", file, NR, what > "/dev/stderr"; status = 1 }
    /^[ \t]*(#.*)?$/ { next }
    /^\[[^][]+\]$/ {
      group = substr($0, 2, length($0) - 2)
      if (group in groups) bad("group [" group "] twice")
      groups[group]; next
    }
    /^[A-Za-z0-9-]+(\[[A-Za-z_@.]+\])?=/ {
      if (group == "") bad("a key before the first group")
      key = substr($0, 1, index($0, "=") - 1)
      if ((group, key) in keys) bad(key " twice in [" group "]")
      keys[group, key]
      print group "\t" key "\t" substr($0, index($0, "=") + 1); next
    }
    { bad("neither a group, a key nor a comment") }
    END { exit status }' "$1") || fail "$1" "does not parse as a key file"
}
# The value of KEY in GROUP among the entries E; empty when it is missing.
value() {  # E GROUP KEY
  awk -F '\t' -v g="$2" -v k="$3" '$1 == g && $2 == k { print $3 }' <<<"$1"
}
require() {  # FILE ENTRIES GROUP KEY [EXPECTED]
  local v
  v=$(value "$2" "$3" "$4")
  if [[ -z $v ]]; then
    fail "$1" "[$3] lacks $4"
  elif [[ $# -gt 4 && $v != "$5" ]]; then
    fail "$1" "[$3] $4 is '$v', not '$5'"
  fi
}

declare -A label=([encrypt]=用岫翎加密 [decrypt]=用岫翎解密)
declare -A types=([encrypt]='all/all;' [decrypt]='application/x-xiuling;')
for op in encrypt decrypt; do
  exec_line="xiuling --$op %F"

  # Dolphin: one service with one action.
  file=$share/kio/servicemenus/xiuling-$op.desktop
  if [[ -f $file ]]; then
    read_entries "$file"
    require "$file" "$e" "Desktop Entry" Type Service
    require "$file" "$e" "Desktop Entry" MimeType "${types[$op]}"
    # Encrypting is not offered on what is sealed already.
    if [[ $op == encrypt ]]; then
      require "$file" "$e" "Desktop Entry" ExcludeServiceTypes "application/x-xiuling;"
    fi
    require "$file" "$e" "Desktop Entry" Actions "$op;"
    require "$file" "$e" "Desktop Action $op" Name
    require "$file" "$e" "Desktop Action $op" "Name[zh_CN]" "${label[$op]}"
    require "$file" "$e" "Desktop Action $op" Exec "$exec_line"
  else
    fail "$file" "missing"
  fi

  # Nemo: sealed files are known by their type, anything else by Extensions=any.
  file=$share/nemo/actions/xiuling-$op.nemo_action
  if [[ -f $file ]]; then
    read_entries "$file"
    for key in Name Comment Comment[zh_CN] Selection Quote; do require "$file" "$e" "Nemo Action" "$key"; done
    require "$file" "$e" "Nemo Action" "Name[zh_CN]" "${label[$op]}"
    require "$file" "$e" "Nemo Action" Exec "$exec_line"
    if [[ $op == encrypt ]]; then
      require "$file" "$e" "Nemo Action" Extensions "any;"
    else
      require "$file" "$e" "Nemo Action" Mimetypes "${types[$op]}"
      [[ -z $(value "$e" "Nemo Action" Extensions) ]] || fail "$file" "Extensions would widen it beyond sealed files"
    fi
  else
    fail "$file" "missing"
  fi

  # Caja and PCManFM: an action with one profile.
  file=$share/file-manager/actions/xiuling-$op.desktop
  if [[ -f $file ]]; then
    read_entries "$file"
    require "$file" "$e" "Desktop Entry" Type Action
    for key in Name Tooltip Tooltip[zh_CN]; do require "$file" "$e" "Desktop Entry" "$key"; done
    require "$file" "$e" "Desktop Entry" "Name[zh_CN]" "${label[$op]}"
    require "$file" "$e" "Desktop Entry" Profiles "selected;"
    # A "!" type is one the selection may not hold: encrypting is not offered on what is sealed already.
    if [[ $op == encrypt ]]; then
      require "$file" "$e" "X-Action-Profile selected" MimeTypes "all/all;!application/x-xiuling;"
    else
      require "$file" "$e" "X-Action-Profile selected" MimeTypes "${types[$op]}"
    fi
    require "$file" "$e" "X-Action-Profile selected" Exec "$exec_line"
  else
    fail "$file" "missing"
  fi

  # Nautilus: run in the folder shown with names relative to it, they hand the window absolute ones.
  script=$share/xiuling/nautilus-scripts/${label[$op]}
  if [[ -x $script ]]; then
    work=$(mktemp -d)
    mkdir "$work/bin" "$work/folder"
    printf '#!/bin/sh\nprintf "%%s\\n" "$@"\n' >"$work/bin/xiuling"
    chmod +x "$work/bin/xiuling"
    got=$(cd "$work/folder" && PATH="$work/bin:$PATH" "$script" '-x y' /abs/z 文件)
    want=$(printf '%s\n' "--$op" "$work/folder/-x y" /abs/z "$work/folder/文件")
    [[ $got == "$want" ]] || fail "$script" "runs xiuling with '$got'"
    if [[ $op == encrypt ]]; then
      # Nautilus offers it on every selection: what is sealed already (by its first bytes) is left out.
      printf 'XIULING\032rest' >"$work/folder/sealed"
      got=$(cd "$work/folder" && PATH="$work/bin:$PATH" "$script" sealed 文件)
      want=$(printf '%s\n' --encrypt "$work/folder/文件")
      [[ $got == "$want" ]] || fail "$script" "runs xiuling on a sealed file: '$got'"
      got=$(cd "$work/folder" && PATH="$work/bin:$PATH" "$script" sealed)
      [[ -z $got ]] || fail "$script" "runs xiuling on sealed files alone: '$got'"
    fi
    rm -rf "$work"
  else
    fail "$script" "missing or not executable"
  fi
done
exit "$failed"
