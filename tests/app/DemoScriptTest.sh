#!/usr/bin/env bash
# scripts/demo as a newcomer meets it: a taken port is named with its holder before anything is
# built or created; a free port given with --port is the one served, written into both INIs and
# printed in the curl lines; a later run with another port moves both INIs to it.
#
#   DemoScriptTest.sh REPO BUILD_FOLDER
set -euo pipefail
repo=$1 build=$2

work=$(mktemp -d /tmp/ovix-demo.XXXXXX)
holder_pid="" demo_pid=""
cleanup() {
  for pid in $holder_pid $demo_pid; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; for f in "$work"/*.out; do echo "--- $f"; cat "$f"; done; exit 1; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
export OVIX_DEMO_DIR=$work/demo OVIX_DEMO_BUILD=$build

# A port held by another program.
held=$(free_port)
python3 -c "import socket,time; s=socket.socket(); s.bind(('127.0.0.1',$held)); s.listen(); time.sleep(60)" &
holder_pid=$!
for _ in $(seq 50); do ss -Hltn "sport = :$held" | grep -q . && break; sleep 0.1; done
status=0
"$repo/scripts/demo" --port "$held" >"$work/taken.out" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "a taken port: exit $status, expected 1"
grep -q "Port $held is taken by python3 (process $holder_pid)" "$work/taken.out" || fail "holder not named"
grep -q -- "--port" "$work/taken.out" || fail "no way to pick another port"
[ ! -e "$work/demo" ] || fail "a taken port still created the demo folder"

# serve PORT OUT: runs the demo on PORT until it answers /HEALTH.
serve() {
  OVIX_DEMO_PORT=$1 "$repo/scripts/demo" >"$2" 2>&1 &
  demo_pid=$!
  for _ in $(seq 300); do
    curl -s -k -o /dev/null "https://127.0.0.1:$1/HEALTH" && return 0
    kill -0 "$demo_pid" 2>/dev/null || fail "the demo ended before it served port $1"
    sleep 0.1
  done
  fail "the demo did not serve port $1"
}
stop() { kill "$demo_pid"; wait "$demo_pid" 2>/dev/null || true; demo_pid=""; }

first=$(free_port)
serve "$first" "$work/first.out"
grep -q "Password:  " "$work/first.out" || fail "the first run printed no password"
grep -q "https://localhost:$first/LOGIN" "$work/first.out" || fail "the login line names another port"
grep -q "https://localhost:$first/GET/PATIENTS" "$work/first.out" || fail "the patients line names another port"
grep -qx "Port=$first" "$work/demo/OvixPublicAPI.ini" || fail "the server INI has another port"
grep -qx "ServerPort=$first" "$work/demo/OvixDemoClient.ini" || fail "the client INI has another port"
stop

# A later run keeps the installation and moves both INIs to the new port.
second=$(free_port)
serve "$second" "$work/second.out"
grep -q "password as shown at the first run" "$work/second.out" || fail "the second run made a new user"
grep -q "https://localhost:$second/LOGIN" "$work/second.out" || fail "the second run's lines name another port"
grep -qx "Port=$second" "$work/demo/OvixPublicAPI.ini" || fail "the server INI kept the old port"
grep -qx "ServerPort=$second" "$work/demo/OvixDemoClient.ini" || fail "the client INI kept the old port"
stop
echo "demo script: taken port named, --port and OVIX_DEMO_PORT served and written"
