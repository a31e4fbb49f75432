#!/usr/bin/env bash
# Builds the project and runs its tests. With --sanitize, builds and tests the
# AddressSanitizer and UndefinedBehaviorSanitizer configuration instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"

build_dir="$root/build"
options=()
if [[ ${1:-} == --sanitize ]]; then
  build_dir="$root/build-sanitize"
  options=(-DZEL_SANITIZE=ON -DZEL_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=Debug)
fi
"$root/scripts/build.sh" "$build_dir" "${options[@]}"
ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)" --timeout 600
