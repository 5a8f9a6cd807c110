#!/usr/bin/env bash
# Starts the launcher from a release build; until the window exists, says how far the system is.
set -euo pipefail
build=${1:-build/release}
exe=$build/app/zelv-launcher
if [[ -x $exe ]]; then
  exec "$exe"
fi
echo "The launcher window is not built yet. Built so far:"
for lib in common/libzlv_common.a pack/zlvpack/libzlvpack.a pack/zlvpack-sync/libzlvpack_sync.a core/libzelv_launcher_core.a; do
  [[ -f $build/$lib ]] && echo "  $lib"
done
exit 0
