#!/usr/bin/env bash
# End-to-end tests through the real window: starts the demo world (account server and nginx on
# loopback), Xvfb with the openbox window manager, and the scenario runner
# (testing/e2e/run.mjs), which drives the automation-enabled test build of the launcher through
# WebKitWebDriver. Every process started here, the drivers the runner starts included, is
# recorded and ended when this script ends, also when a test fails.
#
#   scripts/e2e.sh [BUILD] [scenario ...]    BUILD: a test build folder (default build/test)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build/test}
shift || true
[[ $build = /* ]] || build=$root/$build
launcher=$build/app/zelv-launcher-e2e
tools=$build/tools/demo
for f in "$launcher" "$tools/zlv_demo_accounts" "$tools/zlv_demo_content" "$tools/zlv_demo_game"; do
  [[ -x $f ]] || { echo "e2e: $f is not built" >&2; exit 1; }
done
for tool in WebKitWebDriver Xvfb openbox nginx node; do
  command -v "$tool" >/dev/null || { echo "e2e: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

scratch=$build/e2e
rm -rf "$scratch/player" "$scratch/resume" "$scratch/shots"
mkdir -p "$scratch"

# shellcheck source=scripts/demo.sh
source "$root/scripts/demo.sh"
trap demo_stop EXIT
trap 'exit 130' INT TERM HUP
demo_start "$scratch/world" "$tools" 1 ""

# Xvfb picks a free display and names it on descriptor 3 once it accepts clients; the limit only
# matters when it cannot start.
rm -f "$scratch/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$scratch/display" 2>"$scratch/xvfb.log" &
xvfb=$!
echo $xvfb >>"$DEMO_PIDS"
deadline=$((SECONDS + 60))
until [[ -s $scratch/display ]] || ! demo_alive "$xvfb" || ((SECONDS >= deadline)); do
  sleep 0.05
done
[[ -s $scratch/display ]] || { echo "e2e: Xvfb did not start; see $scratch/xvfb.log" >&2; exit 1; }
export DISPLAY=:$(tr -d '[:space:]' <"$scratch/display")
# The launcher's first window is managed from the start once openbox says it is up.
rm -f "$scratch/wm-ready"
openbox --sm-disable --startup "touch '$scratch/wm-ready'" >"$scratch/openbox.log" 2>&1 &
wm=$!
echo $wm >>"$DEMO_PIDS"
deadline=$((SECONDS + 60))
until [[ -e $scratch/wm-ready ]] || ! demo_alive "$wm" || ((SECONDS >= deadline)); do
  sleep 0.05
done
[[ -e $scratch/wm-ready ]] || { echo "e2e: openbox did not start; see $scratch/openbox.log" >&2; exit 1; }

# The whole run is bounded too (each scenario is, by the runner): a few minutes are usual, even on
# a loaded two-core machine.
limit=1200
E2E_LAUNCHER=$launcher E2E_SCRATCH=$scratch E2E_API=$DEMO_API_URL E2E_CDN=$DEMO_CDN_URL \
  E2E_CONTENT=$DEMO_DIR/content E2E_NGINX_LOG=$DEMO_DIR/nginx/access.log E2E_PIDS=$DEMO_PIDS \
  timeout --kill-after=10 $limit node "$root/testing/e2e/run.mjs" "$@" &
runner=$!
echo "$runner" >>"$DEMO_PIDS"
status=0
wait "$runner" || status=$?
if ((status == 124 || status == 137)); then
  echo "e2e: the scenarios did not end within $limit s; stopped" >&2
fi
exit "$status"
