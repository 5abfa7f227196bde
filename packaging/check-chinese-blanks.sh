#!/usr/bin/env bash
# Fails when a Chinese manual page, as man renders it, shows a blank inside
# Chinese text: between two Chinese characters, or before or after full-width
# punctuation. Roff prints a line break in the input as a blank, so a page that
# breaks its input lines inside a sentence shows them. The synopsis and the
# examples are left out: there blanks part a command's arguments.
#   packaging/check-chinese-blanks.sh PAGE...
set -euo pipefail
export LC_ALL=C.UTF-8

han='\p{Han}'
punct='[\x{3001}-\x{303F}\x{FF01}-\x{FF0F}\x{FF1A}-\x{FF20}\x{FF3B}-\x{FF40}\x{FF5B}-\x{FF65}\x{2014}\x{2018}\x{2019}\x{201C}\x{201D}\x{2026}]'
# grep -P's \S misses multibyte characters, hence [^ ].
blank_inside="$han +$han|$punct +[^ ]|[^ ] +$punct"

failed=0
for page; do
  # A narrow page breaks lines where a wide one joins them: a blank can hide at a line's end.
  for width in 80 250; do
    found=$(MANWIDTH=$width man -E UTF-8 -l "$page" 2>/dev/null |
      awk '/^[^ ]/ { skip = ($1 == "用法" || $1 == "示例") } !skip' |
      grep -P "$blank_inside" || true)
    if [[ -n $found ]]; then
      echo "$page (width $width): blank inside Chinese text:" >&2
      echo "$found" >&2
      failed=1
    fi
  done
done
exit "$failed"
