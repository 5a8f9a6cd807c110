#!/bin/sh
# Builds the page (app/web, npm) and compresses a snapshot of its output into a generated C++
# table. Run by CMake:
#   build_page.sh <web folder> <zlv_embed> <snapshot folder> <output.cpp>
# The page build and the copy happen under a lock on the web folder, so two build trees never
# build or read the page's output at the same time; the table is made from the snapshot, which
# the embed round-trip test compares against.
set -eu
web=$1
embed=$2
snapshot=$3
output=$4
if [ ! -f "$web/package.json" ]; then
  echo "build_page: $web/package.json is missing" >&2
  exit 1
fi
if [ ! -d "$web/node_modules" ]; then
  echo "build_page: $web/node_modules is missing: run scripts/setup.sh to install the page's npm packages" >&2
  exit 1
fi
# Vite refuses to build while another build of the same project runs (the page's own test runs,
# say): wait for it rather than fail.
flock "$web" sh -c '
  set -eu
  log=$(mktemp)
  trap "rm -f \"$log\"" EXIT
  tries=0
  until npm --prefix "$1" run build >"$log" 2>&1; do
    if grep -q "Found another Vite" "$log" && [ "$tries" -lt 150 ]; then
      tries=$((tries + 1))
      sleep 2
      continue
    fi
    cat "$log" >&2
    exit 1
  done
  rm -rf "$2"
  cp -R "$1/build" "$2"
' build_page "$web" "$snapshot"
"$embed" "$snapshot" "$output" page_files
