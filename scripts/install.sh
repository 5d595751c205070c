#!/usr/bin/env bash
# Installs what building, running and testing pellow-marsk needs on Debian 12.
# Idempotent and quick when everything is present: apt-get runs only for missing packages.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  nlohmann-json3-dev libfmt-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  libbrotli-dev brotli libssl-dev
  libx11-dev libxrandr-dev
  libpng-dev libjpeg62-turbo-dev libgif-dev libwebp-dev
  libcurl4-openssl-dev libsecret-1-dev libsimdjson-dev openssl
  libboost-dev libsodium-dev minisign
  xvfb xauth dbus dbus-x11 procps xclip
  xdotool x11-xserver-utils
  # The recorder of voice remarks: WebKit records audio/mp4 (AAC through libav).
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
  gnome-keyring libsecret-tools
  clang libclang-rt-14-dev  # the fuzz drivers: clang and its libFuzzer runtime
  clang-format-14  # the style check of the C++ sources, pinned: another version writes them otherwise
  # The icon's PNG sizes (from its SVG), the checks of the desktop entry and the metainfo, the
  # packages' dependencies (dpkg-shlibdeps), the window icons the package test reads, and
  # Debian's own checks of the .deb (lintian; hardening-check, from devscripts).
  librsvg2-bin desktop-file-utils appstream dpkg-dev x11-utils lintian devscripts
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page needs Node.js 20.19 or later (Vite 8).
node_ok() {
  command -v node >/dev/null 2>&1 &&
    node -e 'const [a,b]=process.versions.node.split(".").map(Number); process.exit(a>20||(a===20&&b>=19)?0:1)' 2>/dev/null
}
need_node=1
node_ok && need_node=0
if [ $need_node -eq 1 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
  if ! node_ok; then
    echo "pellow-marsk's page needs Node.js 20.19 or later; this machine has $(node --version 2>/dev/null || echo none)." >&2
    exit 1
  fi
fi

# The page's packages, from the lock file, only when the lock changed since the last install.
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$root/ui/package-lock.json" ]; then
  stamp="$root/ui/node_modules/.installed-lock"
  if [ ! -f "$stamp" ] || ! cmp -s "$root/ui/package-lock.json" "$stamp"; then
    (cd "$root/ui" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$root/ui/package-lock.json" "$stamp"
  fi
fi

# The tests' protocol peers (the official MCP SDK), the same way.
if [ -f "$root/tests/peers/package-lock.json" ]; then
  stamp="$root/tests/peers/node_modules/.installed-lock"
  if [ ! -f "$stamp" ] || ! cmp -s "$root/tests/peers/package-lock.json" "$stamp"; then
    (cd "$root/tests/peers" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$root/tests/peers/package-lock.json" "$stamp"
  fi
fi

# The tests' real ACP agent (the official ACP SDK at the version the adapter uses), the same way.
if [ -f "$root/tests/peers/acp/package-lock.json" ]; then
  stamp="$root/tests/peers/acp/node_modules/.installed-lock"
  if [ ! -f "$stamp" ] || ! cmp -s "$root/tests/peers/acp/package-lock.json" "$stamp"; then
    (cd "$root/tests/peers/acp" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$root/tests/peers/acp/package-lock.json" "$stamp"
  fi
fi

# The agent adapter shipped with the program (claude-agent-acp), into vendor/node_modules, from its
# lock file, only when the lock changed since the last install. Development and test builds run it
# from there; a package copies vendor/ beside the executable.
if [ -f "$root/vendor/package-lock.json" ]; then
  stamp="$root/vendor/node_modules/.installed-lock"
  if [ ! -f "$stamp" ] || ! cmp -s "$root/vendor/package-lock.json" "$stamp"; then
    (cd "$root/vendor" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$root/vendor/package-lock.json" "$stamp"
  fi
fi
