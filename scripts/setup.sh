#!/usr/bin/env bash
# Installs what building, running and testing the launcher needs. Idempotent: each Debian
# package and the page's node_modules are checked before acting. Works as root or, for a player,
# through sudo (it says which packages it is about to install first).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config
  libwebkit2gtk-4.1-dev libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev libzstd-dev
  libbrotli-dev brotli libcpp-httplib-dev libgtest-dev librust-blake3-dev
  libx11-dev libxtst-dev b3sum nginx xvfb xauth chromium imagemagick openbox
  webkit2gtk-driver
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# node and npm may come from elsewhere than Debian; only their absence asks for Debian's.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi
if ((${#missing[@]})); then
  echo "setup: about to install these Debian packages: ${missing[*]}"
  as_root=()
  if ((EUID != 0)); then
    if ! command -v sudo >/dev/null; then
      echo "setup: not root and sudo is missing; as root, run: apt-get install ${missing[*]}" >&2
      exit 1
    fi
    as_root=(sudo)
  fi
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

web=app/web
if [[ -f $web/package-lock.json ]]; then
  stamp=$web/node_modules/.package-lock.json
  if [[ ! -f $stamp || $web/package-lock.json -nt $stamp ]]; then
    echo "setup: installing the page's npm packages"
    (cd "$web" && npm ci --no-audit --no-fund)
  fi
fi
