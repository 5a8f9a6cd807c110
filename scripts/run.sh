#!/usr/bin/env bash
# `make run`: starts the demo world (account server and nginx with two builds of the demo game,
# both on loopback) and the launcher pointed at it, with its configuration, data and install
# folder in .demo/ of the checkout. The servers stop when the window closes (or this script ends
# in any other way).
#
#   scripts/run.sh [BUILD]    BUILD: a build folder holding app/zelv-launcher and tools/demo/
#
# To run the launcher against real servers instead, start the built program yourself:
#   ZLV_API_URL=https://accounts.example/api build/release/app/zelv-launcher
# and set the content server in its Settings tab.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build/release}
[[ $build = /* ]] || build=$root/$build
exe=$build/app/zelv-launcher
tools=$build/tools/demo
for f in "$exe" "$tools/zlv_demo_accounts" "$tools/zlv_demo_content" "$tools/zlv_demo_game"; do
  [[ -x $f ]] || { echo "run: $f is not built (make run builds it)" >&2; exit 1; }
done

# shellcheck source=scripts/demo.sh
source "$root/scripts/demo.sh"
scratch=$root/.demo
trap demo_stop EXIT
trap 'exit 130' INT TERM HUP

# Bigger builds and a per-connection rate limit, so that downloads and their progress can be seen.
demo_start "$scratch/world" "$tools" "${ZLV_DEMO_SCALE:-4}" "${ZLV_DEMO_RATE:-2m}"
demo_config "$scratch/config/zelvane-launcher/config.json" "$DEMO_API_URL" "$DEMO_CDN_URL" "$scratch/install"

cat <<TEXT
Demo world:
  account server  $DEMO_API_URL   (log: .demo/world/accounts.log)
  content server  $DEMO_CDN_URL   (nginx; log: .demo/world/nginx/access.log)
  launcher        configuration .demo/config, data .demo/data, game installed in .demo/install
Register any account in the window; it lives until the window closes.
TEXT

# In the background, recorded like the servers, so that an interrupt ends it with them.
XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data "$exe" &
launcher=$!
echo "$launcher" >>"$DEMO_PIDS"
wait "$launcher" && status=0 || status=$?
exit "$status"
