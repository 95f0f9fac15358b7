#!/usr/bin/env bash
# Cross-compiles the Windows build's three libraries for mingw-w64 from Debian's own source
# packages, static, into DEPS/prefix: libsodium, libcurl with Windows' own TLS (Schannel) and
# ICU's common library with a data file that holds only the international domain name mapping.
# Each library is built once per DEPS folder: a stamp naming its source version skips it later.
# Configures that share the folder wait for each other.
# Needs the source index and the tools that scripts/setup.sh installs.
#
# Usage: windows_deps.sh DEPS_FOLDER
set -euo pipefail

deps=$(realpath -m "${1:?usage: windows_deps.sh DEPS_FOLDER}")
host=x86_64-w64-mingw32
prefix="$deps/prefix"
sources="$deps/src"
logs="$deps/logs"
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
mkdir -p "$prefix" "$sources" "$logs"
exec 9>"$deps/.lock"
flock 9

export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib
export CFLAGS="-O2" CXXFLAGS="-O2"

# The source package version that matches the host's installed package of the same library,
# so that the Windows build and the native one use one version (and ICU's host tools fit).
version_of() { dpkg-query -W -f='${Version}' "$1"; }

# fetch SOURCE VERSION: unpacks Debian's source package (its patches applied) once; prints its folder.
fetch() {
    local name=$1 version=$2 upstream folder
    upstream=${version#*:}
    upstream=${upstream%-*}
    folder="$sources/$name-$upstream"
    if [ ! -f "$sources/$name-$version.fetched" ]; then
        rm -rf "$folder"
        (cd "$sources" && apt-get source -q "$name=$version") >"$logs/fetch-$name.log" 2>&1 || {
            tail -n 20 "$logs/fetch-$name.log" >&2
            echo "could not fetch the source of $name $version (is the source index set up? run scripts/setup.sh)" >&2
            return 1
        }
        touch "$sources/$name-$version.fetched"
    fi
    echo "$folder"
}

# built NAME VERSION: true when this version is already in the prefix, built by this script as
# it is now (a changed script builds again).
script_hash=$(sha256sum "$0" | cut -c1-12)
built() { [ -f "$prefix/.built-$1-$2-$script_hash" ]; }
mark_built() { rm -f "$prefix/.built-$1-"*; touch "$prefix/.built-$1-$2-$script_hash"; }

# run_logged NAME COMMAND...: runs a build command into the library's log; its tail on failure.
run_logged() {
    local name=$1; shift
    "$@" >>"$logs/build-$name.log" 2>&1 || {
        tail -n 40 "$logs/build-$name.log" >&2
        echo "building $name failed (log: $logs/build-$name.log)" >&2
        return 1
    }
}

report() {  # report NAME SECONDS FILE...: one line with the build time and the sizes
    local name=$1 seconds=$2; shift 2
    local sizes=()
    for file in "$@"; do sizes+=("$(basename "$file") $(du -k "$file" | cut -f1) KiB"); done
    echo "windows deps: $name built in ${seconds} s ($(printf '%s; ' "${sizes[@]}" | sed 's/; $//'))"
}

build_sodium() {
    local version folder start
    version=$(version_of libsodium-dev)
    built libsodium "$version" && return 0
    folder=$(fetch libsodium "$version")
    start=$SECONDS
    : >"$logs/build-libsodium.log"
    cd "$folder"
    # Debian's source of libsodium is the repository's tree, without a generated configure.
    [ -x configure ] || run_logged libsodium autoreconf -fi
    run_logged libsodium ./configure --host=$host --prefix="$prefix" --disable-shared \
        --enable-static --disable-dependency-tracking
    run_logged libsodium make -j"$jobs" install
    make distclean >/dev/null 2>&1 || true
    mark_built libsodium "$version"
    report libsodium $((SECONDS - start)) "$prefix/lib/libsodium.a"
}

build_curl() {
    local version folder start patch
    version=$(version_of libcurl4-openssl-dev)
    built curl "$version" && return 0
    folder=$(fetch curl "$version")
    start=$SECONDS
    : >"$logs/build-curl.log"
    cd "$folder"
    # Debian's last two patches rename the library for its GnuTLS and NSS variants; without them
    # the library is plain libcurl. They are taken back once, newest first.
    for patch in 99_nss.patch 90_gnutls.patch; do
        if [ ! -f ".reversed-$patch" ]; then
            run_logged curl patch -R -p1 -i "debian/patches/$patch"
            touch ".reversed-$patch"
        fi
    done
    run_logged curl autoreconf -fi
    # HTTP and HTTPS only, TLS by Schannel, no compression (bodies are kept as sent), no IDN
    # (host names reach libcurl already in ASCII).
    run_logged curl ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static \
        --disable-dependency-tracking --with-schannel --without-openssl --without-gnutls \
        --without-zlib --without-brotli --without-zstd --without-libidn2 --without-libpsl \
        --without-nghttp2 --without-ngtcp2 --without-nghttp3 --without-librtmp --without-libssh2 \
        --without-libgsasl --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
        --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smtp \
        --disable-gopher --disable-mqtt --disable-smb --disable-ftp --disable-file \
        --disable-manual --disable-docs --enable-ipv6
    run_logged curl make -j"$jobs" -C lib
    run_logged curl make -C lib install
    run_logged curl make -C include install
    run_logged curl make install-pkgconfigDATA
    make distclean >/dev/null 2>&1 || true
    mark_built curl "$version"
    report libcurl $((SECONDS - start)) "$prefix/lib/libcurl.a"
}

build_icu() {
    local version folder start upstream major cross build data
    version=$(version_of icu-devtools)
    built icu "$version" && return 0
    [ "$(version_of libicu-dev)" = "$version" ] || {
        echo "icu-devtools and libicu-dev differ in version" >&2
        return 1
    }
    folder=$(fetch icu "$version")
    start=$SECONDS
    : >"$logs/build-icu.log"
    upstream=${version%-*}
    major=${upstream%%.*}
    # ICU's cross build asks for a host build of ICU; the host tools are Debian's icu-devtools of
    # the same version, and only the common library is built here, which needs none of them.
    cross="$deps/icu-host"
    mkdir -p "$cross/config"
    printf 'CROSS_ICU_VERSION=%s\nTOOLEXEEXT=\nTOOLBINDIR=/usr/bin\nTOOLLIBDIR=/usr/lib\nINVOKE=\nPKGDATA_INVOKE=\n' \
        "$upstream" >"$cross/config/icucross.mk"
    : >"$cross/config/icucross.inc"
    build="$deps/icu-build"
    rm -rf "$build"
    mkdir -p "$build/lib" "$build/bin"
    cd "$build"
    run_logged icu "$folder/source/configure" --host=$host --prefix="$prefix" \
        --with-cross-build="$cross" --disable-shared --enable-static --disable-extras \
        --disable-icuio --disable-layoutex --disable-tools --disable-tests --disable-samples \
        --disable-dyload --with-data-packaging=static
    run_logged icu make -j"$jobs" -C common
    run_logged icu make -C common install
    # The data: an archive of one item, the UTS #46 mapping that the URL parser's host names
    # need (character properties are compiled into the common library), made into the object
    # that the common library links as its built-in data.
    data="$build/data"
    mkdir -p "$data"
    echo uts46.nrm >"$data/items.txt"
    run_logged icu icupkg -tl -s "$folder/source/data/in" -a "$data/items.txt" new \
        "$data/icudt${major}l.dat"
    run_logged icu genccode -a gcc-mingw64 -e "icudt${major}" --skip-dll-export -d "$data" \
        "$data/icudt${major}l.dat"
    run_logged icu "$CC" -c "$data/icudt${major}l_dat.S" -o "$data/icudata.o"
    rm -f "$prefix/lib/libicudata.a"
    run_logged icu "$AR" rcs "$prefix/lib/libicudata.a" "$data/icudata.o"
    cp "$data/icudt${major}l.dat" "$prefix/lib/"
    rm -rf "$build"
    mark_built icu "$version"
    report "ICU common" $((SECONDS - start)) "$prefix/lib/libsicuuc.a" "$prefix/lib/libicudata.a" \
        "$prefix/lib/icudt${major}l.dat"
}

build_sodium
build_curl
build_icu
