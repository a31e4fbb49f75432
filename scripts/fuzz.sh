#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a short fixed
# budget: scripts/fuzz.sh [seconds per target, default 30]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
"$root/scripts/install-deps.sh"
build_dir="$root/build-fuzz"
CC=clang CXX=clang++ "$root/scripts/build.sh" "$build_dir" -DZEL_FUZZ=ON -DZEL_BENCHMARKS=OFF -DZEL_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
shopt -s nullglob
targets=("$build_dir"/bin/fuzz-*)
if ((${#targets[@]} == 0)); then
  echo "no fuzz targets"
  exit 0
fi
for target in "${targets[@]}"; do
  name=$(basename "$target")
  corpus="$build_dir/corpus/$name"
  mkdir -p "$corpus"
  seeds="$root/fuzz/${name#fuzz-}/seeds"
  echo "fuzzing $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -print_final_stats=1 "$corpus" $( [[ -d $seeds ]] && echo "$seeds" )
done
