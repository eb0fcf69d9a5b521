#!/usr/bin/env bash
# Installs what building and testing need and is missing: Debian packages
# (apt-get, through sudo when not root) and the npm packages of the lock file.
# A second run finds everything in place and installs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

debian_packages=(
  # toolchain
  build-essential cmake pkg-config git dpkg-dev ca-certificates
  # the host and the tools
  libwebkit2gtk-4.1-dev libbrotli-dev brotli zlib1g-dev nlohmann-json3-dev
  # C++ tests
  googletest libgtest-dev libgmock-dev
  # WebAssembly modules and the engine
  emscripten nodejs npm
  # browser, window and screenshot tests
  chromium xvfb xauth x11-utils imagemagick
  # JavaScriptCore shell for the WebAssembly modules
  libjavascriptcoregtk-4.0-bin
  # Lua programs nobody here wrote, run inside the script VM by its tests
  lua-unit lua-dkjson lua-messagepack
)

missing=()
for p in "${debian_packages[@]}"; do
  # nodejs/npm may come from elsewhere (a newer Node.js): only the commands matter.
  case "$p" in
    nodejs) command -v node >/dev/null && continue ;;
    npm) command -v npm >/dev/null && continue ;;
  esac
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing Debian packages: ${missing[*]}"
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages, exactly as locked; again only when the lock changed.
stamp=node_modules/.vantor-lock
if [[ ! -f $stamp ]] || ! cmp -s package-lock.json "$stamp"; then
  echo "setup: installing npm packages (npm ci)"
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
fi
