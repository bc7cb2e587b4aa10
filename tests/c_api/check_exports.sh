#!/bin/sh
# The shared library exports the C families and nothing else.
set -eu
lib="$1"
symbols=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^$')
bad=$(printf '%s\n' "$symbols" | grep -Ev '^(Worker_|Schema_|Ngrpc_)' || true)
if [ -n "$bad" ]; then
  echo "unexpected exports:"; printf '%s\n' "$bad"
  exit 1
fi
count=$(printf '%s\n' "$symbols" | wc -l)
echo "1 passed, 0 failed: $count exported functions, all Worker_/Schema_/Ngrpc_"
