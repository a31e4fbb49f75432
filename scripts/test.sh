#!/usr/bin/env bash
# Builds the project and runs its tests: scripts/test.sh [--sanitize | --tsan | --clang]
#   (none)      gcc, in build/
#   --sanitize  AddressSanitizer and UndefinedBehaviorSanitizer, in build-sanitize/
#   --tsan      ThreadSanitizer, in build-tsan/
#   --clang     clang instead of gcc, in build-clang/
# Every configuration builds at RelWithDebInfo, where the optimiser finds the
# most; ZEL_BUILD_TYPE=Debug (or any other CMake build type) overrides it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"

build_type=${ZEL_BUILD_TYPE:-RelWithDebInfo}
build_dir="$root/build"
options=(-DCMAKE_BUILD_TYPE="$build_type")
case ${1:-} in
  --sanitize)
    build_dir="$root/build-sanitize"
    options+=(-DZEL_SANITIZE=ON -DZEL_BENCHMARKS=OFF)
    ;;
  --tsan)
    build_dir="$root/build-tsan"
    options+=(-DZEL_TSAN=ON -DZEL_BENCHMARKS=OFF)
    ;;
  --clang)
    build_dir="$root/build-clang"
    export CC=clang CXX=clang++
    ;;
  "") ;;
  *)
    echo "usage: scripts/test.sh [--sanitize | --tsan | --clang]" >&2
    exit 2
    ;;
esac
"$root/scripts/build.sh" "$build_dir" "${options[@]}"
ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)" --timeout 600
