#!/bin/sh
# Installs the build into a temporary prefix with `cmake --install` and builds
# a small program against the installed tree twice: with find_package(Kestu)
# and with pkg-config. Each build embeds the runtime and runs
# examples/research-brief through the installed kestu-runner.
#   install_test.sh BUILD_DIR SOURCE_DIR CXX_FLAGS
set -eu
build=$1
source=$2
flags=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
example=$source/examples/research-brief
expected='"solid-state batteries: 3 relevant sources, coverage is broad"'

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/kestu-runner bin/kestu lib/libkestu_runtime.a lib/libkestu_broker.a include/kestu/runtime/runtime.h \
         include/kestu/tools/broker.h lib/cmake/Kestu/KestuConfig.cmake lib/pkgconfig/kestu.pc; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done

check_output() {
  out=$("$1" "$prefix/bin/kestu-runner" "$example" "$example/tool-reply.json")
  echo "$out"
  echo "$out" | grep -q 'embedded: {"sum":11}' || { echo "$1: the embedded run is wrong"; exit 1; }
  echo "$out" | grep -q "$expected" || { echo "$1: the runner's answer is wrong"; exit 1; }
}

# find_package(Kestu) with nothing of the source tree on the paths.
cmake -S "$source/tests/install/consumer" -B "$work/cmake-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
check_output "$work/cmake-build/consumer"

# pkg-config, after moving the tree: the .pc file finds its prefix itself.
mv "$prefix" "$work/moved"
prefix=$work/moved
# shellcheck disable=SC2046
c++ $flags -O1 -o "$work/pc-consumer" "$source/tests/install/consumer/main.cpp" \
  $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs kestu)
check_output "$work/pc-consumer"
echo "install test: 2 passed, 0 failed"
