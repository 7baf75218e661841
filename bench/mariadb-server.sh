# Sourced by the benches that measure MariaDB (mariadb-truth, vs-postgres): starts a private
# MariaDB server in DIR, as the tests start theirs: mariadb-install-db, then mariadbd as the
# `mysql` system user on 127.0.0.1 at a free port below 32768 (a client retrying a port in the
# ephemeral range can connect to itself) and on a Unix socket in DIR, with a 16 MB buffer pool
# and innodb_flush_log_at_trx_commit=2 (a commit survives the server's crash, not a power cut;
# at the default of 1 every commit waits for an fsync). The server runs at a raised CPU and I/O
# priority. Makes the database "bench" and the user "tester" with password $QX_PASSWORD (sent
# in a statement on the socket, never on a command line), which may use bench and see the
# process list.
#   mariadb_start DIR     sets MDB_PORT, MDB_SOCK, MDB_PID; needs root
#   mariadb_sql [ARGS]    the `mariadb` client as root on the socket, batch output
#   mariadb_stop          stops the server (call it from the bench's clean-up)

MDB_PID=

mariadb_free_port() {
  python3 -c 'import random, socket
for _ in range(200):
    p = random.randint(20000, 32767)
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p)); print(p); break
    except OSError:
        pass
    finally:
        s.close()'
}

mariadb_sql() { mariadb --no-defaults --socket="$MDB_SOCK" --user=root --batch --skip-column-names "$@"; }

mariadb_start() {
  local dir=$1
  mkdir -p "$dir"
  chown mysql: "$dir"
  chmod 700 "$dir"
  MDB_SOCK=$dir/sock
  # The server's scratch files (a cursor's rows, a sort) in its own folder, not /tmp.
  mkdir -p "$dir/tmp"
  chown mysql: "$dir/tmp"
  MDB_PORT=$(mariadb_free_port)
  mariadb-install-db --no-defaults --datadir="$dir/data" --user=mysql \
    --auth-root-authentication-method=normal --skip-test-db \
    --innodb-buffer-pool-size=16M --innodb-log-file-size=8M >"$dir/install.log" 2>&1 ||
    { tail -n 20 "$dir/install.log" >&2; echo "mariadb-install-db failed" >&2; return 1; }
  nice -n -10 ionice -c 2 -n 0 /usr/sbin/mariadbd --no-defaults --datadir="$dir/data" --user=mysql \
    --port="$MDB_PORT" --bind-address=127.0.0.1 --socket="$MDB_SOCK" --skip-name-resolve \
    --log-error="$dir/server.log" --pid-file="$dir/mariadbd.pid" --tmpdir="$dir/tmp" \
    --innodb-buffer-pool-size=16M --innodb-log-file-size=8M \
    --innodb-flush-log-at-trx-commit=2 --max-connections=200 >/dev/null 2>&1 &
  MDB_PID=$!
  local _
  for _ in $(seq 600); do
    mariadb_sql -e "SELECT 1" >/dev/null 2>&1 && break
    kill -0 "$MDB_PID" 2>/dev/null || break
    sleep 0.1
  done
  mariadb_sql -e "SELECT 1" >/dev/null 2>&1 ||
    { tail -n 20 "$dir/server.log" >&2; echo "the MariaDB server did not start" >&2; return 1; }
  mariadb_sql <<EOF
CREATE DATABASE bench;
CREATE USER 'tester'@'%' IDENTIFIED BY '$QX_PASSWORD';
GRANT ALL ON bench.* TO 'tester'@'%';
GRANT PROCESS ON *.* TO 'tester'@'%';
EOF
}

mariadb_stop() {
  if [[ -n "$MDB_PID" ]]; then
    kill "$MDB_PID" 2>/dev/null
    wait "$MDB_PID" 2>/dev/null
    MDB_PID=
  fi
}
