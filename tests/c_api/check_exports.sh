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
ngrpc=$(printf '%s\n' "$symbols" | grep '^Ngrpc_' | LC_ALL=C sort | tr '\n' ' ')
expected="Ngrpc_Create Ngrpc_Destroy Ngrpc_DestroyCall Ngrpc_FinishCall Ngrpc_GetSolvenmarkRootCertificate Ngrpc_GetStatus Ngrpc_MakeCall Ngrpc_Receive Ngrpc_Send Ngrpc_StatusCodeToString "
if [ "$ngrpc" != "$expected" ]; then
  echo "Ngrpc_ exports differ:"; echo " got      $ngrpc"; echo " expected $expected"
  exit 1
fi
count=$(printf '%s\n' "$symbols" | wc -l)
echo "1 passed, 0 failed: $count exported functions, all Worker_/Schema_/Ngrpc_"
