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
  # The Windows build's libraries come from Debian's source packages, cross-compiled at configure
  # time (scripts/windows_deps.sh); wine's TLS needs GnuTLS; ICU's host tools make the data file.
  dpkg-dev autoconf automake libtool make libgnutls30 icu-devtools
  libbrotli-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  xvfb xauth python3-dbus python3-gi xdotool  # xdotool: the end-to-end test's pointer and keys
  chromium fonts-dejavu-core  # the page's browser tests; a fixed fallback font for their pictures
)

# The page is built with Node.js and npm; a machine that has neither gets Debian's.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

# The source index, so that the Windows build can fetch Debian's own sources with apt-get source.
# It mirrors the binary entries of the Debian sources file.
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
need_update=false
debian_sources=/etc/apt/sources.list.d/debian.sources
source_index=/etc/apt/sources.list.d/debian-src.sources
if ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  if [ -f "$debian_sources" ]; then
    sed -E 's/^Types: *deb *$/Types: deb-src/' "$debian_sources" | "${sudo_cmd[@]}" tee "$source_index" >/dev/null
  else
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/debian-src.list >/dev/null
  fi
  need_update=true
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

export DEBIAN_FRONTEND=noninteractive
if [ "${#missing[@]}" -gt 0 ] || "$need_update"; then
  "${sudo_cmd[@]}" apt-get update -q
fi
if [ "${#missing[@]}" -gt 0 ]; then
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

