#!/usr/bin/env bash
# Builds the project and runs the demo of a crypto disk's life.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build"
exec "$root/build/bin/cryptodisk-demo" "$@"
