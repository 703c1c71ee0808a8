#!/usr/bin/env bash
# Cross-builds, from Debian's own source packages, the static libraries the
# Windows agent links (SQLite, libcurl with Schannel, ICU's common library
# with Debian's ICU data, GoogleTest, plus nlohmann-json's headers), for
# x86_64-w64-mingw32 with the posix thread model, into a prefix outside the
# build tree:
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
STAMPS=$PREFIX/stamps
LOGS=$PREFIX/logs
WORK=$PREFIX/work

PACKAGES=(
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix wine64 wine
  gcc make cmake ninja-build pkg-config tcl patch xz-utils dpkg-dev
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
  { declare -f "$1"; printf '%s\n' "$CROSS_CFLAGS" "$COMPILER_ID"; } | sha256sum | cut -c1-16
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
# Debian does for its OpenSSL flavour. Built with curl's own makefile for
# Windows (lib/Makefile.mk, over its fixed lib/config-win32.h): a configure
# run of curl's CMake build makes hundreds of cross-compiled checks whose
# answers that header already holds, and takes many times longer than the
# library itself.
recipe_curl() {
  patch -R -p1 -s <debian/patches/99_nss.patch
  patch -R -p1 -s <debian/patches/90_gnutls.patch
  # From the environment, not the command line, so that the makefile's own
  # additions to the flags still apply.
  mkdir -p "lib/$HOST"
  CC="$CC_HOST" AR="$HOST-ar" TRIPLET="$HOST" CFLAGS="$CROSS_CFLAGS" \
    CPPFLAGS="-DHTTP_ONLY -DCURL_DISABLE_LDAP -DCURL_STATICLIB -DUNICODE -D_UNICODE" \
    make -C lib -f Makefile.mk -j"$JOBS" CFG=-schannel-sspi-ipv6 libcurl.a
  rm -rf "$PREFIX/include/curl" "$PREFIX/lib/cmake/CURL" "$PREFIX/lib/libcurl.a"
  install -d "$PREFIX/include/curl" "$PREFIX/lib/cmake/CURL"
  install -m 644 include/curl/*.h "$PREFIX/include/curl/"
  install -m 644 lib/libcurl.a "$PREFIX/lib/"
  local version
  version=$(sed -n 's/^#define LIBCURL_VERSION "\(.*\)"/\1/p' include/curl/curlver.h)
  # What find_package(CURL) reads: the static library with the definition
  # that keeps curl.h from declaring DLL imports, and the Windows libraries
  # it calls.
  cat >"$PREFIX/lib/cmake/CURL/CURLConfig.cmake" <<EOF
if(NOT TARGET CURL::libcurl)
  add_library(CURL::libcurl STATIC IMPORTED)
  set_target_properties(CURL::libcurl PROPERTIES
    IMPORTED_LOCATION "\${CMAKE_CURRENT_LIST_DIR}/../../libcurl.a"
    INTERFACE_INCLUDE_DIRECTORIES "\${CMAKE_CURRENT_LIST_DIR}/../../../include"
    INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
    INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;advapi32")
endif()
set(CURL_VERSION_STRING "$version")
set(CURL_LIBRARIES CURL::libcurl)
EOF
  cat >"$PREFIX/lib/cmake/CURL/CURLConfigVersion.cmake" <<EOF
set(PACKAGE_VERSION "$version")
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
  if(PACKAGE_FIND_VERSION STREQUAL PACKAGE_VERSION)
    set(PACKAGE_VERSION_EXACT TRUE)
  endif()
endif()
EOF
  {
    printf 'prefix=%s\nlibdir=${prefix}/lib\nincludedir=${prefix}/include\n\n' "$PREFIX"
    printf 'Name: libcurl\nDescription: Library to transfer files with HTTP and HTTPS (Schannel)\n'
    printf 'Version: %s\nLibs: -L${libdir} -lcurl -lws2_32 -lcrypt32 -lbcrypt\n' "$version"
    printf 'Cflags: -I${includedir} -DCURL_STATICLIB\n'
  } >"$PREFIX/lib/pkgconfig/libcurl.pc"
}

# GoogleTest and GoogleMock, for the tests that run under Wine: each is one
# translation unit (gtest-all.cc, gmock-all.cc) plus its main, compiled
# directly; CMake's FindGTest finds the libraries by their usual names.
recipe_googletest() {
  local gt=googletest gm=googlemock flags=($CROSS_CFLAGS -std=c++17 -Igoogletest/include -Igooglemock/include)
  "$CXX_HOST" "${flags[@]}" -I$gt -c $gt/src/gtest-all.cc -o gtest-all.o &
  "$CXX_HOST" "${flags[@]}" -I$gm -c $gm/src/gmock-all.cc -o gmock-all.o &
  wait
  "$CXX_HOST" "${flags[@]}" -c $gt/src/gtest_main.cc -o gtest_main.o &
  "$CXX_HOST" "${flags[@]}" -c $gm/src/gmock_main.cc -o gmock_main.o &
  wait
  for f in gtest-all gmock-all gtest_main gmock_main; do [[ -s $f.o ]]; done
  rm -rf "$PREFIX/include/gtest" "$PREFIX/include/gmock" "$PREFIX/lib/cmake/GTest" "$PREFIX"/lib/libg{test,mock}*.a \
    "$PREFIX"/lib/pkgconfig/g{test,mock}*.pc
  "$HOST-ar" rcs "$PREFIX/lib/libgtest.a" gtest-all.o
  "$HOST-ar" rcs "$PREFIX/lib/libgtest_main.a" gtest_main.o
  "$HOST-ar" rcs "$PREFIX/lib/libgmock.a" gmock-all.o
  "$HOST-ar" rcs "$PREFIX/lib/libgmock_main.a" gmock_main.o
  cp -r $gt/include/gtest $gm/include/gmock "$PREFIX/include/"
}

# ICU: only its common library ("uc": strings, character properties, case
# mapping, normalisation, UTF conversion, IDNA), compiled directly from the
# list in source/common/sources.txt with the flags ICU's own mingw build
# uses. The data is Debian's prebuilt little-endian data file from the same
# source package (source/data/in/icudt*l.dat, what Debian's libicudata is
# made of, so the Windows agent normalises and case-folds exactly as the
# Linux one), assembled with .incbin under the symbol ICU looks for
# (icudt<major>_dat): the data is inside the program, byte for byte, and no
# file is searched for at run time. No native build of ICU's tools is
# needed, and i18n, io and the rest are not built.
recipe_icu() {
  local dat major objs=() f flags
  dat=$(ls source/data/in/icudt*l.dat)
  [[ $(wc -l <<<"$dat") -eq 1 && -s $dat ]]
  major=$(basename "$dat" | sed -n 's/^icudt\([0-9]*\)l\.dat$/\1/p')
  [[ -n $major ]]
  flags=(-DU_STATIC_IMPLEMENTATION -DU_COMMON_IMPLEMENTATION -DU_ATTRIBUTE_DEPRECATED= -DHAVE_DLOPEN=0
    -DU_HAVE_MMAP=0 -DU_HAVE_STRTOD_L=0 -DWINVER=0x0601 -D_WIN32_WINNT=0x0601 -Isource/common
    $CROSS_CFLAGS -std=c++11 -mthreads)
  mkdir -p objs
  while read -r f; do
    [[ $f == *.cpp ]] || continue
    "$CXX_HOST" "${flags[@]}" -c "source/common/$f" -o "objs/${f%.cpp}.o" &
    objs+=("objs/${f%.cpp}.o")
    [[ $(jobs -rp | wc -l) -ge $JOBS ]] && wait -n
  done < <(grep -v '^#' source/common/sources.txt)
  wait
  [[ ${#objs[@]} -gt 100 ]]
  for f in "${objs[@]}"; do [[ -s $f ]]; done
  printf '\t.section .rdata,"dr"\n\t.globl icudt%s_dat\n\t.balign 16\nicudt%s_dat:\n\t.incbin "%s"\n' \
    "$major" "$major" "$PWD/$dat" >icudata.S
  "$CC_HOST" -c icudata.S -o icudata.o
  rm -rf "$PREFIX/include/unicode" "$PREFIX/lib/libicuuc.a" "$PREFIX/lib/libicudt.a" "$PREFIX/lib/libsicuuc.a" \
    "$PREFIX/lib/libsicudt.a" "$PREFIX/bin/sicudt.a" "$PREFIX/share/icu" "$PREFIX/lib/icu"
  "$HOST-ar" rcs "$PREFIX/lib/libicuuc.a" "${objs[@]}"
  "$HOST-ar" rcs "$PREFIX/lib/libicudt.a" icudata.o
  mkdir -p "$PREFIX/include/unicode"
  install -m 644 source/common/unicode/*.h "$PREFIX/include/unicode/"
  # The headers must say the libraries are static, or every ICU call is
  # compiled as a DLL import; ICU's documented place for such settings is
  # uconfig.h.
  local uconfig=$PREFIX/include/unicode/uconfig.h
  sed -i '0,/^#define __UCONFIG_H__$/s//&\n\n\/\/ Static libraries (scripts\/build-windows-deps.sh).\n#ifndef U_STATIC_IMPLEMENTATION\n#define U_STATIC_IMPLEMENTATION\n#endif/' "$uconfig"
  grep -q '^#define U_STATIC_IMPLEMENTATION' "$uconfig"
  # CMake's FindICU also looks for Windows' static libraries under the names
  # ICU's own build gives them.
  ln -sf libicuuc.a "$PREFIX/lib/libsicuuc.a"
  ln -sf libicudt.a "$PREFIX/lib/libsicudt.a"
  {
    printf 'prefix=%s\nlibdir=${prefix}/lib\nincludedir=${prefix}/include\n\n' "$PREFIX"
    printf 'Name: icu-uc\nDescription: ICU common library with Debian'"'"'s ICU data\n'
    printf 'Version: %s\n' "$(sed -n 's/^#define U_ICU_VERSION "\(.*\)"/\1/p' source/common/unicode/uvernum.h)"
    printf 'Libs: -L${libdir} -licuuc -licudt\nCflags: -I${includedir}\n'
  } >"$PREFIX/lib/pkgconfig/icu-uc.pc"
}

# What an earlier version of this script built and nothing links any more:
# zlib (libcurl is built without compression).
remove_retired() {
  if [[ -f $STAMPS/zlib ]]; then
    log "zlib: no longer used, removed from the prefix"
    rm -f "$PREFIX/lib/libz.a" "$PREFIX/include/zlib.h" "$PREFIX/include/zconf.h" \
      "$PREFIX/lib/pkgconfig/zlib.pc" "$STAMPS/zlib"
  fi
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

  remove_retired
  build_library sqlite sqlite3 recipe_sqlite
  build_library curl curl recipe_curl
  build_library googletest googletest recipe_googletest
  install_nlohmann_json
  build_library icu icu recipe_icu
  rm -rf "$WORK"

  log "prefix: $PREFIX ($(du -sh "$PREFIX" | cut -f1))"
  printf '  %s\n' "${SUMMARY[@]}" >&2
  log "done in $(($(date +%s) - started))s"
}

main "$@"
