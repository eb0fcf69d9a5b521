#!/usr/bin/env bash
# Runs a player executable. With a display it simply opens the window. Without
# one it starts the player under Xvfb, waits until the page reports that the
# package is ready, saves a screenshot to build/screenshot.png and stops.
set -euo pipefail
player="${1:?usage: run-player.sh PLAYER}"
if [[ -n "${DISPLAY:-}" ]]; then
  exec "$player"
fi

shot="$(dirname "$player")/../screenshot.png"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
echo "No display: running the player under Xvfb"
xvfb-run -a -s "-screen 0 1280x720x24" bash -c '
  "$1" 2> >(tee "$2" >&2) &
  pid=$!
  for _ in $(seq 1 120); do
    grep -q "ready" "$2" 2>/dev/null && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.5
  done
  sleep 2
  import -window root "$3"
  kill $pid 2>/dev/null || true
  wait $pid 2>/dev/null || true
' _ "$player" "$log" "$shot"
echo "Screenshot saved to $(realpath "$shot")"
