#!/bin/sh
# Installs the library from a build tree into a temporary prefix, then builds
# the example worker against the installed tree in the two ways a user would
# (pkg-config, and CMake's find_package with the worker_sdk::worker_sdk
# target) and runs both builds; then builds the README's page of C the
# same way and runs it against a port where nothing listens.
#   install_test.sh <build dir> <source dir> <C compiler> [extra C flags]
# The extra flags are those of the library's build (its sanitizers), which a
# program linking that library needs too.
set -eu
build="$1"
source="$2"
cc="$3"
flags="${4:-}"
prefix=$(mktemp -d "${TMPDIR:-/tmp}/worker-sdk-install-XXXXXX")
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix/usr" >/dev/null
test -f "$prefix/usr/include/worker_sdk/worker.h"

echo "-- pkg-config"
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$(find "$prefix/usr" -name worker_sdk.pc)")
libdir=$(pkg-config --variable=libdir worker_sdk)
# shellcheck disable=SC2046,SC2086
"$cc" -std=c99 -Wall -Werror $flags -o "$prefix/example_pkgconfig" \
  "$source/examples/example_worker.c" $(pkg-config --cflags --libs worker_sdk)
LD_LIBRARY_PATH="$libdir" "$prefix/example_pkgconfig" > "$prefix/pkgconfig.out"
grep -q "worker SDK" "$prefix/pkgconfig.out"

echo "-- find_package"
cmake -S "$source/examples" -B "$prefix/example-build" -DCMAKE_PREFIX_PATH="$prefix/usr" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$prefix/example-build" >/dev/null
LD_LIBRARY_PATH="$libdir" "$prefix/example-build/example_worker" > "$prefix/cmake.out"

# Both programs run the same steps on the same library.
cmp "$prefix/pkgconfig.out" "$prefix/cmake.out"
# Neither used the build tree's library.
! ldd "$prefix/example-build/example_worker" | grep -q "$build"
cat "$prefix/cmake.out"

echo "-- the README's worker"
# The first fenced C block of the README, as a user would copy it.
awk '/^```c$/ { inside = 1; next } inside && /^```$/ { exit } inside { print }' \
  "$source/README.md" > "$prefix/readme_worker.c"
test -s "$prefix/readme_worker.c"
# shellcheck disable=SC2046,SC2086
"$cc" -std=c99 -Wall -Werror $flags -o "$prefix/readme_worker" \
  "$prefix/readme_worker.c" $(pkg-config --cflags --libs worker_sdk)
# Port 1 refuses the login at once: the failed connect still yields a
# connection, whose op list ends with its Disconnect op.
LD_LIBRARY_PATH="$libdir" "$prefix/readme_worker" 127.0.0.1 1 readme-worker \
  > "$prefix/readme_worker.out"
grep -q "^disconnected: " "$prefix/readme_worker.out"
