#!/usr/bin/env bash
# install_test.sh BUILD_DIR WORK_DIR C_COMPILER
# Installs the built tree into a fresh prefix, checks what landed there, and builds and runs a
# small C host against it twice: once with pkg-config, once with find_package(lorq).
set -euo pipefail
build=$1 work=$2 cc=$3
here=$(cd "$(dirname "$0")" && pwd)
prefix=$work/prefix

rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

fail() { echo "install test: $*" >&2; exit 1; }

export PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name lorq.pc)")
libdir=$(pkg-config --variable=libdir lorq)
[ -f "$prefix/include/lorq/lorq.h" ] || fail "no include/lorq/lorq.h"
[ -L "$libdir/liblorq.so" ] || fail "liblorq.so is not a link"
soname=$(readelf -d "$libdir/liblorq.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = liblorq.so.0 ] || fail "soname '$soname'"
[ -L "$libdir/$soname" ] || fail "no $soname link"
[ "$(readlink "$libdir/$soname")" = liblorq.so.0.1.0 ] || fail "$soname does not name liblorq.so.0.1.0"
[ -f "$libdir/cmake/lorq/lorqConfig.cmake" ] || fail "no lorqConfig.cmake"
[ -f "$libdir/cmake/lorq/lorqConfigVersion.cmake" ] || fail "no lorqConfigVersion.cmake"

echo "== pkg-config"
# shellcheck disable=SC2046
"$cc" -std=c11 -Wall -Wextra -Werror -pedantic "$here/host.c" $(pkg-config --cflags --libs lorq) \
  -o "$work/host-pkg-config"
LD_LIBRARY_PATH=$libdir "$work/host-pkg-config"

echo "== find_package"
cmake -S "$here" -B "$work/host-build" -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" \
  >"$work/host-configure.log"
cmake --build "$work/host-build" >"$work/host-build.log"
"$work/host-build/host"
