#!/usr/bin/env bash
# Runs a program with what a screen reader needs and a headless machine lacks:
# an X server (Xvfb), a session bus of its own and the accessibility bus of
# at-spi2-core on it, Qt's bridge to it turned on. Everything it starts ends
# with it. Where one of them cannot start, it says why and skips (status 77).
#   run-with-buses.sh PROGRAM [ARGUMENT…]
set -uo pipefail

skip() {
  echo "SKIPPED: $*" >&2
  exit 77
}
launcher=/usr/libexec/at-spi-bus-launcher
command -v Xvfb >/dev/null || skip "Xvfb is not installed (scripts/install-deps.sh --tests)"
command -v dbus-daemon >/dev/null || skip "dbus-daemon is not installed (scripts/install-deps.sh --tests)"
[[ -x $launcher ]] || skip "$launcher is not installed (at-spi2-core; scripts/install-deps.sh --tests)"

work=$(mktemp -d)
started=()
finish() {
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT

# Waits up to 20 s for a file to hold a whole line.
await_line() {
  for _ in $(seq 200); do
    [[ $(tail -c1 "$1" 2>/dev/null) == "" && -s $1 ]] && return 0
    sleep 0.1
  done
  return 1
}

# The X server picks a free display and writes its number once it accepts clients.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
started+=($!)
await_line "$work/display" || skip "Xvfb did not start: $(tail -n 3 "$work/xvfb.log")"
export DISPLAY=":$(head -n 1 "$work/display")"

# With --fork the bus writes its address once it is listening.
dbus-daemon --session --fork --print-address=3 --print-pid=4 3>"$work/address" 4>"$work/bus-pid" 2>"$work/bus.log" ||
  skip "the session bus did not start: $(tail -n 3 "$work/bus.log")"
await_line "$work/bus-pid" || skip "the session bus did not say its process"
started+=("$(head -n 1 "$work/bus-pid")")
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/address")
export DBUS_SESSION_BUS_ADDRESS

# The accessibility bus, which the registry and every accessible program join.
"$launcher" --launch-immediately >"$work/launcher.log" 2>&1 &
started+=($!)
for _ in $(seq 200); do
  dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress \
    >"$work/a11y-address" 2>/dev/null && break
  sleep 0.1
done
grep -q unix: "$work/a11y-address" 2>/dev/null ||
  skip "the accessibility bus did not start: $(tail -n 3 "$work/launcher.log")"

export QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
unset AT_SPI_BUS_ADDRESS
"$@"
