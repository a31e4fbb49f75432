#!/bin/sh
# Checks that the module exports exactly zelGetObjectFactory and zelCanUnloadModule.
set -eu
actual=$(nm -D --defined-only "$1" | awk '{print $NF}' | sort | tr '\n' ' ')
expected="zelCanUnloadModule zelGetObjectFactory "
if [ "$actual" != "$expected" ]; then
    echo "exports of $1: '$actual', expected '$expected'" >&2
    exit 1
fi
echo "exports: $actual"
