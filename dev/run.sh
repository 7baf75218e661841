#!/usr/bin/env bash
# Quick start: builds the project, prepares a local qxdb with the alias "Bench" in a scratch
# data directory, serves it on 127.0.0.1:16000 and opens the load-test tool against it.
# Without a display it runs the same test plan headless with qxbench instead.
set -euo pipefail
cd "$(dirname "$0")/.."
./dev/setup.sh
cmake --preset dev
cmake --build --preset dev
bin=build/dev/bin

data=$(mktemp -d -t qxdb-quickstart.XXXXXX)
# The administrator password is a setting: take the caller's, or make a fresh one for this run.
export QXDB_ADMIN_PASSWORD="${QXDB_ADMIN_PASSWORD:-$(head -c 12 /dev/urandom | base64 | tr -d '/+=')}"
export QX_PASSWORD="$QXDB_ADMIN_PASSWORD"
"$bin/qxdb" init --data "$data" --alias Bench
"$bin/qxdb" serve --data "$data" --listen 127.0.0.1:16000 &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -rf "$data"' EXIT

# Wait (bounded) until the server accepts connections.
for _ in $(seq 1 100); do
  if "$bin/qxsql" --host 127.0.0.1 --port 16000 --user Administrator --list-aliases >/dev/null 2>&1; then break; fi
  sleep 0.1
done

if [ -n "${DISPLAY:-}" ] && [ -x "$bin/qxtest" ]; then
  echo "qxtest: press Connect, pick the alias Bench and press Run Test."
  "$bin/qxtest"
elif [ -x "$bin/qxbench" ]; then
  "$bin/qxbench" --host 127.0.0.1 --port 16000 --user Administrator --alias Bench --clients "${QX_CLIENTS:-1}"
else
  "$bin/qxsql" --host 127.0.0.1 --port 16000 --user Administrator --list-aliases
fi
