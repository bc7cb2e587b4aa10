#!/bin/sh
# Installs what the library and the example need (not the test, benchmark or
# fuzzing packages), builds the library, the example worker and the test
# runtime, starts the test runtime and its login services on loopback, runs
# the example worker's day through the receptionist, and stops both again.
# Safe to run again. Extra arguments replace the day's connection type
# (modular-tcp-tls by default; see examples/example_worker.c).
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
jobs=$(nproc)
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DWORKER_BUILD_TESTS=OFF
cmake --build build/release --target example_worker test_runtime -j "$jobs"

type=${1:-modular-tcp-tls}
run=$(mktemp -d)
runtime_pid=
login_pid=
# Ends the two servers by their process ids; their exit status (killed) is
# not the script's.
stop() {
  for pid in $login_pid $runtime_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$run"
}
trap stop EXIT
trap 'exit 130' INT TERM

# Waits (at most 30 s) until the file has a first line.
wait_for_line() {
  tries=0
  while [ ! -s "$1" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 300 ]; then
      echo "example.sh: $2 did not start" >&2
      exit 1
    fi
    sleep 0.1
  done
}

./build/release/tests/test_runtime "$run/runtime.json" > "$run/record.txt" &
runtime_pid=$!
wait_for_line "$run/runtime.json" "the test runtime"
/usr/bin/python3 tests/login/day_login_server.py tests/login "$run/runtime.json" \
  > "$run/login.txt" &
login_pid=$!
wait_for_line "$run/login.txt" "the login services"
login_port=$(head -n 1 "$run/login.txt")

status=0
./build/release/examples/example_worker day receptionist "$type" 127.0.0.1 "$login_port" || status=$?
echo "what the runtime received:"
sed 's/^/  /' "$run/record.txt"
exit "$status"
