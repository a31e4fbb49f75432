#!/usr/bin/env bash
# Builds the project and runs its tests. With --sanitize, builds and tests the
# AddressSanitizer and UndefinedBehaviorSanitizer configuration instead; with
# --tsan, the ThreadSanitizer configuration.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"

build_dir="$root/build"
options=()
case ${1:-} in
  --sanitize)
    build_dir="$root/build-sanitize"
    options=(-DZEL_SANITIZE=ON -DZEL_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=Debug)
    ;;
  --tsan)
    build_dir="$root/build-tsan"
    options=(-DZEL_TSAN=ON -DZEL_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo)
    ;;
  "") ;;
  *)
    echo "usage: scripts/test.sh [--sanitize | --tsan]" >&2
    exit 2
    ;;
esac
"$root/scripts/build.sh" "$build_dir" "${options[@]}"
ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)" --timeout 600
