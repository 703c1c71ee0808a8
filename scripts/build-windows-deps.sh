#!/usr/bin/env bash
# Cross-builds, from Debian's own source packages, the static libraries the
# Windows agent links (SQLite, libcurl with Schannel, ICU, zlib, GoogleTest,
# plus nlohmann-json's headers), for x86_64-w64-mingw32 with the posix thread
# model, into a prefix outside the build tree:
#
#   ${ZOLVANE_WINDOWS_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/zolvane-panel/windows-deps}
#
# cmake/mingw-w64-x86_64.cmake finds them there. Installs with apt-get what
# the builds need and is missing (root, or sudo). Each library carries a stamp
# keyed by its Debian source version, its recipe below and the compiler, so a
# second run rebuilds nothing and a security update to a source package
# rebuilds just that library. Safe to run again after an interruption: a
# library counts as built only once its stamp is written.
set -euo pipefail

HOST=x86_64-w64-mingw32
PREFIX=${ZOLVANE_WINDOWS_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/zolvane-panel/windows-deps}
JOBS=$(nproc)
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TOOLCHAIN=$ROOT/cmake/mingw-w64-x86_64.cmake
STAMPS=$PREFIX/stamps
LOGS=$PREFIX/logs
WORK=$PREFIX/work

PACKAGES=(
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix wine64 wine
  g++ make cmake ninja-build pkg-config python3 tcl patch xz-utils dpkg-dev
  nlohmann-json3-dev
)

SUDO=()
[[ $(id -u) -ne 0 ]] && SUDO=(sudo)
export DEBIAN_FRONTEND=noninteractive
# Another apt-get (a second build on the same machine) holds the lock for a
# while; wait for it rather than fail.
APT=("${SUDO[@]}" apt-get -o DPkg::Lock::Timeout=1200)

log() { printf '[windows-deps] %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

install_packages() {
  local missing=() p
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  log "installing: ${missing[*]}"
  "${APT[@]}" update -qq
  "${APT[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# apt-get source needs deb-src entries, which a fresh Debian 12 lacks.
enable_sources() {
  if apt-get source --print-uris -qq sqlite3 >/dev/null 2>&1; then
    return 0
  fi
  local list=/etc/apt/sources.list.d/zolvane-deb-src.sources
  log "adding Debian's source archives ($list)"
  "${SUDO[@]}" tee "$list" >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  "${APT[@]}" update -qq
  apt-get source --print-uris -qq sqlite3 >/dev/null || die "apt-get source still finds no source packages"
}

# The version apt-get source would fetch for a package request ("curl" or
# "curl/bookworm"), read from the index without downloading anything.
source_version() {
  local wanted=$1 pkg=${1%%/*}
  apt-get source --print-uris -qq "$wanted" 2>/dev/null |
    awk -v pkg="$pkg" '$2 ~ "^" pkg "_.*\\.dsc$" { v = $2; sub("^" pkg "_", "", v); sub("\\.dsc$", "", v); print v; exit }'
}

# What a recipe's result depends on besides the source: its own text, the
# helpers it calls, the flags and the compiler.
recipe_hash() {
  { declare -f "$1" cmake_cross; printf '%s\n' "$CROSS_CFLAGS" "$COMPILER_ID"; } | sha256sum | cut -c1-16
}

SUMMARY=()

# build_library NAME SOURCE-PACKAGE RECIPE [EXTRA-KEY]
# Runs RECIPE inside the unpacked Debian source tree unless the stamp says
# this very version was already built with this very recipe. A source version
# the archive lists but cannot serve (mirrors lag behind bookworm-security)
# falls back to the one in bookworm itself.
build_library() {
  local name=$1 pkg=$2 recipe=$3 extra=${4:-}
  local hash candidates=("$pkg" "$pkg/bookworm") wanted version key
  hash=$(recipe_hash "$recipe")
  for wanted in "${candidates[@]}"; do
    version=$(source_version "$wanted")
    [[ -n $version ]] || continue
    key="$pkg $version $hash $extra"
    if [[ -f $STAMPS/$name && "$(cat "$STAMPS/$name")" == "$key" ]]; then
      log "$name: $pkg $version already built"
      SUMMARY+=("$(printf '%-12s %-28s %s' "$name" "$version" "cached")")
      return 0
    fi
  done
  local dir=$WORK/$name logfile=$LOGS/$name.log start src
  for wanted in "${candidates[@]}"; do
    version=$(source_version "$wanted")
    [[ -n $version ]] || continue
    key="$pkg $version $hash $extra"
    rm -rf "$dir" && mkdir -p "$dir"
    log "$name: fetching $pkg $version"
    if ! (cd "$dir" && apt-get source -qq "$wanted") >"$logfile" 2>&1; then
      log "$name: $pkg $version cannot be fetched"
      continue
    fi
    src=$(find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n 1)
    log "$name: building (log: $logfile)"
    start=$(date +%s)
    # Not inside an if: bash would switch errexit off in the recipe too.
    local rc=0
    set +e
    (set -ex && cd "$src" && "$recipe") >>"$logfile" 2>&1
    rc=$?
    set -e
    if [[ $rc -ne 0 ]]; then
      tail -n 40 "$logfile" >&2
      die "$name: the build failed; the whole log is $logfile"
    fi
    local took=$(($(date +%s) - start))
    echo "$key" >"$STAMPS/$name"
    rm -rf "$dir"
    log "$name: built in ${took}s"
    SUMMARY+=("$(printf '%-12s %-28s %s' "$name" "$version" "built in ${took}s")")
    return 0
  done
  die "$name: no version of the source package $pkg could be fetched"
}

CC_HOST=$HOST-gcc-posix
CXX_HOST=$HOST-g++-posix
CROSS_CFLAGS="-O2 -g0"

cmake_cross() {
  cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DZOLVANE_WINDOWS_DEPS="$PREFIX" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF "$@"
}

# zlib: a handful of C files; its own build scripts for Windows are not in
# Debian's source, so compile them directly.
recipe_zlib() {
  local objs=() f
  for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate inftrees trees \
    uncompr zutil; do
    "$CC_HOST" $CROSS_CFLAGS -D_LARGEFILE64_SOURCE=1 -c "$f.c" -o "$f.o" &
    objs+=("$f.o")
    [[ $(jobs -rp | wc -l) -ge $JOBS ]] && wait -n
  done
  wait
  rm -f "$PREFIX/lib/libz.a"
  "$HOST-ar" rcs "$PREFIX/lib/libz.a" "${objs[@]}"
  install -m 644 zlib.h zconf.h "$PREFIX/include/"
  local version
  version=$(sed -n 's/^#define ZLIB_VERSION "\(.*\)"/\1/p' zlib.h)
  cat >"$PREFIX/lib/pkgconfig/zlib.pc" <<EOF
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: zlib
Description: zlib compression library
Version: $version
Libs: -L\${libdir} -lz
Cflags: -I\${includedir}
EOF
}

# SQLite: the amalgamation is generated natively (with tclsh), then compiled
# for Windows with the options Debian builds its libsqlite3 with, so both
# builds of the agent read the same databases the same way; thread-safe
# (serialized).
recipe_sqlite() {
  mkdir -p native && (cd native && ../configure --disable-tcl >/dev/null && make -j"$JOBS" sqlite3.c sqlite3.h)
  "$CC_HOST" $CROSS_CFLAGS -fno-strict-aliasing \
    -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA \
    -DSQLITE_ENABLE_FTS3 -DSQLITE_ENABLE_FTS3_PARENTHESIS \
    -DSQLITE_ENABLE_RTREE=1 -DSQLITE_SOUNDEX=1 \
    -DSQLITE_ENABLE_UNLOCK_NOTIFY \
    -DSQLITE_OMIT_LOOKASIDE=1 -DSQLITE_ENABLE_DBSTAT_VTAB \
    -DSQLITE_ALLOW_ROWID_IN_VIEW \
    -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1 \
    -DSQLITE_ENABLE_LOAD_EXTENSION \
    -DSQLITE_ENABLE_JSON1 \
    -DSQLITE_LIKE_DOESNT_MATCH_BLOBS \
    -DSQLITE_THREADSAFE=1 \
    -DSQLITE_ENABLE_FTS3_TOKENIZER=1 \
    -DSQLITE_USE_URI=1 \
    -DSQLITE_MAX_SCHEMA_RETRY=25 \
    -DSQLITE_ENABLE_PREUPDATE_HOOK \
    -DSQLITE_ENABLE_SESSION \
    -DSQLITE_ENABLE_STMTVTAB \
    -DSQLITE_MAX_VARIABLE_NUMBER=250000 \
    -c native/sqlite3.c -o sqlite3.o
  rm -f "$PREFIX/lib/libsqlite3.a"
  "$HOST-ar" rcs "$PREFIX/lib/libsqlite3.a" sqlite3.o
  install -m 644 native/sqlite3.h src/sqlite3ext.h "$PREFIX/include/"
  cat >"$PREFIX/lib/pkgconfig/sqlite3.pc" <<EOF
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: SQLite
Description: SQL database engine
Version: $(cat VERSION)
Libs: -L\${libdir} -lsqlite3
Cflags: -I\${includedir}
EOF
}

# libcurl: TLS through Schannel (verified against the Windows certificate
# store), HTTP and HTTPS only, no compression, IDN, PSL or SSH. Debian's last
# two patches make its GnuTLS and NSS flavours; they are taken back off, as
# Debian does for its OpenSSL flavour.
recipe_curl() {
  patch -R -p1 -s <debian/patches/99_nss.patch
  patch -R -p1 -s <debian/patches/90_gnutls.patch
  cmake_cross -S . -B build \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DCURL_ENABLE_EXPORT_TARGET=ON \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=ON \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_GSSAPI=OFF -DENABLE_UNICODE=ON -DCMAKE_C_FLAGS="-g0"
  cmake --build build -j "$JOBS"
  cmake --install build
  # CMake users get CURL_STATICLIB from CURLConfig.cmake; pkg-config users
  # need it too, or curl.h declares every function as a DLL import.
  sed -i 's/^Cflags: .*/& -DCURL_STATICLIB/' "$PREFIX/lib/pkgconfig/libcurl.pc"
}

# GoogleTest and GoogleMock, for the tests that run under Wine.
recipe_googletest() {
  cmake_cross -S . -B build -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -DCMAKE_CXX_FLAGS="-g0"
  cmake --build build -j "$JOBS"
  cmake --install build
}

# ICU: its data is Debian's prebuilt icudt*.dat (the same bytes Debian's
# libicu carries, so the Windows agent normalises and case-folds exactly as
# the Linux one), packaged as a static library. The cross build needs ICU's
# own tools (icupkg, pkgdata) built for this machine first; the native side
# builds only what those tools need. The agent uses the common library alone
# (normalisation, case mapping, character properties, UTF conversion; IDNA is
# in it too), so i18n, io and the rest are not cross-built.
recipe_icu() {
  local src=$PWD/source flags=(--disable-shared --enable-static --disable-extras --disable-icuio
    --disable-layoutex --disable-tests --disable-samples --disable-icu-config)
  mkdir -p native cross
  (
    cd native
    CFLAGS="-O2 -g0" CXXFLAGS="-O2 -g0" "$src/configure" "${flags[@]}"
    mkdir -p lib bin
    for d in stubdata common i18n tools/toolutil tools/icupkg tools/pkgdata; do
      make -j"$JOBS" -C "$d"
    done
    make config/icucross.mk config/icucross.inc
  )
  (
    cd cross
    CC="$CC_HOST" CXX="$CXX_HOST" CFLAGS="$CROSS_CFLAGS" CXXFLAGS="$CROSS_CFLAGS" \
      "$src/configure" --host="$HOST" --with-cross-build="$PWD/../native" --prefix="$PREFIX" \
      --with-data-packaging=static --disable-tools "${flags[@]}"
    mkdir -p lib bin
    make -j"$JOBS" -C common
    make -j"$JOBS" -C data
    make -C common install
    make -C data install
    make config/icu-uc.pc
    install -m 644 config/icu-uc.pc "$PREFIX/lib/pkgconfig/"
  )
  # The headers must say the libraries are static, or every ICU call is
  # compiled as a DLL import; ICU's documented place for such settings is
  # uconfig.h.
  local uconfig=$PREFIX/include/unicode/uconfig.h
  sed -i '0,/^#define __UCONFIG_H__$/s//&\n\n\/\/ Static libraries (scripts\/build-windows-deps.sh).\n#ifndef U_STATIC_IMPLEMENTATION\n#define U_STATIC_IMPLEMENTATION\n#endif/' "$uconfig"
  grep -q '^#define U_STATIC_IMPLEMENTATION' "$uconfig"
  # CMake's FindICU knows Windows' static libraries by MSVC's names only.
  ln -sf libsicuuc.a "$PREFIX/lib/libicuuc.a"
  ln -sf libsicudt.a "$PREFIX/lib/libicudt.a"
}

# ICU's install for mingw puts the static data library, named sicudt.a, in
# bin/ as if it were a DLL; it belongs in lib/ beside the common library,
# under the name icu-uc.pc and the links above expect. Runs after every
# build or skip, and does nothing once the library is in place.
finish_icu() {
  if [[ -f $PREFIX/bin/sicudt.a ]]; then
    mv -f "$PREFIX/bin/sicudt.a" "$PREFIX/lib/libsicudt.a"
  fi
  [[ -f $PREFIX/lib/libsicudt.a ]] || die "icu: the data library is missing from $PREFIX/lib"
}

# nlohmann-json is headers only: Debian's installed package is used as is.
install_nlohmann_json() {
  local version key
  version=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)
  key="nlohmann-json3-dev $version"
  if [[ -f $STAMPS/nlohmann-json && "$(cat "$STAMPS/nlohmann-json")" == "$key" ]]; then
    SUMMARY+=("$(printf '%-12s %-28s %s' nlohmann-json "$version" "cached")")
    return 0
  fi
  rm -rf "$PREFIX/include/nlohmann" "$PREFIX/share/cmake/nlohmann_json"
  mkdir -p "$PREFIX/share/cmake" "$PREFIX/share/pkgconfig"
  cp -a /usr/include/nlohmann "$PREFIX/include/"
  cp -a /usr/share/cmake/nlohmann_json "$PREFIX/share/cmake/"
  sed "s|^prefix=.*|prefix=$PREFIX|" /usr/share/pkgconfig/nlohmann_json.pc >"$PREFIX/share/pkgconfig/nlohmann_json.pc"
  echo "$key" >"$STAMPS/nlohmann-json"
  SUMMARY+=("$(printf '%-12s %-28s %s' nlohmann-json "$version" "copied")")
}

main() {
  local started
  started=$(date +%s)
  install_packages
  enable_sources
  command -v "$CXX_HOST" >/dev/null || die "$CXX_HOST not found"
  COMPILER_ID="$("$CXX_HOST" -dumpfullversion) $(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)"

  mkdir -p "$PREFIX/include" "$PREFIX/lib/pkgconfig" "$STAMPS" "$LOGS"
  # Two runs at once would build into the same prefix.
  exec 9>"$PREFIX/.lock"
  flock 9

  local toolchain_hash
  toolchain_hash=$(sha256sum "$TOOLCHAIN" | cut -c1-16)
  build_library zlib zlib recipe_zlib
  build_library sqlite sqlite3 recipe_sqlite
  build_library curl curl recipe_curl "$toolchain_hash"
  build_library googletest googletest recipe_googletest "$toolchain_hash"
  install_nlohmann_json
  build_library icu icu recipe_icu
  finish_icu
  rm -rf "$WORK"

  log "prefix: $PREFIX ($(du -sh "$PREFIX" | cut -f1))"
  printf '  %s\n' "${SUMMARY[@]}" >&2
  log "done in $(($(date +%s) - started))s"
}

main "$@"
