#!/usr/bin/env bash
# Load on the loopback dashboard server: GET /api/bootstrap (token and a
# three-rig view written as JSON) beside GET /customer.css (a static file
# read afresh on every request). One request per connection, as the server
# answers HTTP/1.0 and closes. Needs wrk (Debian package wrk).
#   bench/dashboard_wrk.sh [build folder, default build/bench] [seconds, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
secs=${2:-10}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPW_TESTS=OFF -DPW_BENCH=ON >/dev/null
cmake --build "$build" -j3 --target dashboard_serve >/dev/null
static=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$static"' EXIT
head -c 4096 /dev/zero | tr '\0' 'a' | sed 's/^/body{content:"/; s/$/"}/' > "$static/customer.css"
fifo="$static/port"
mkfifo "$fifo"
"$build/bench/dashboard_serve" "$static" > "$fifo" &
pid=$!
read -r port < "$fifo"
for path in /api/bootstrap /customer.css; do
  echo "== GET $path (2 threads, 32 connections, ${secs}s)"
  wrk -t2 -c32 -d"${secs}s" --latency "http://127.0.0.1:$port$path"
done
