#!/usr/bin/env bash
# Installs everything the build, the launcher and the tests need. Idempotent, never prompts.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libcurl4-openssl-dev libssl-dev libsodium-dev nlohmann-json3-dev libicu-dev libsecret-1-dev
  googletest libgtest-dev libgmock-dev
  dbus-daemon dbus-bin gnome-keyring
  minisign
  clang-19 libclang-rt-19-dev clang-format-14
  g++-mingw-w64-x86-64-posix wine64 wixl
  libbrotli-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  xvfb xauth python3-dbus python3-gi xdotool  # xdotool: the end-to-end test's pointer and keys
  chromium fonts-dejavu-core  # the page's browser tests; a fixed fallback font for their pictures
)

# The page is built with Node.js and npm; a machine that has neither gets Debian's.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

