#!/usr/bin/env bash
# A local three-node MariaDB Galera cluster on loopback, to try the tool against a cluster:
#   dev/cluster.sh start     initialises (first time) and starts the nodes, prints the login
#   dev/cluster.sh status    each node's port, process and cluster state
#   dev/cluster.sh stop      stops the joiners, then the first node; the data stays
#   dev/cluster.sh remove    stops the nodes and removes the data
# Data lives in QX_CLUSTER_DIR (default /tmp/qxtest-cluster). Node i listens for clients on
# QX_CLUSTER_PORT + i - 1 (default 13306..13308); its group, incremental-transfer and state-transfer
# ports are QX_CLUSTER_GROUP_PORT + 10 (i - 1) and the two after it (default 24567): keep every port
# below 32768, where no client's own end of a
# connection lands (a joiner whose port was taken that way aborts and the cluster loses quorum).
# The servers run as `mysql` when started by root (a state transfer by rsync fails as root), and
# the database root account logs in only over the Unix socket as the user who started them. The
# tool's login (user "tester", database "bench", with PROCESS for the time breakdown) takes its
# password from QX_PASSWORD, or a fresh random one that is printed once and kept nowhere.
set -euo pipefail

dir=${QX_CLUSTER_DIR:-/tmp/qxtest-cluster}
base_port=${QX_CLUSTER_PORT:-13306}
group_base=${QX_CLUSTER_GROUP_PORT:-24567}
nodes=3
provider=/usr/lib/galera/libgalera_smm.so

if [[ $(id -u) == 0 ]]; then
  run_user=mysql
else
  run_user=$(id -un)
fi

sql_port() { echo $((base_port + $1 - 1)); }
group_port() { echo $((group_base + 10 * ($1 - 1))); }
node_dir() { echo "$dir/node$1"; }
socket() { echo "$dir/node$1.sock"; }
pid_file() { echo "$dir/node$1.pid"; }

as_user() {
  if [[ $(id -u) == 0 ]]; then
    runuser -u "$run_user" -- "$@"
  else
    "$@"
  fi
}

# The value of a status variable on node $1, or nothing when it does not answer.
status_of() {
  mariadb --no-defaults -uroot --socket="$(socket "$1")" -N -B \
    -e "SHOW GLOBAL STATUS LIKE '$2'" 2>/dev/null | cut -f2
}

running() {
  local pid
  pid=$(cat "$(pid_file "$1")" 2>/dev/null) || return 1
  kill -0 "$pid" 2>/dev/null
}

write_config() {
  local i=$1 addresses=() j
  for ((j = 1; j <= nodes; j++)); do addresses+=("127.0.0.1:$(group_port "$j")"); done
  local gp
  gp=$(group_port "$i")
  cat >"$dir/node$i.cnf" <<EOF
[mariadbd]
user=$run_user
datadir=$(node_dir "$i")
socket=$(socket "$i")
pid-file=$(pid_file "$i")
log-error=$dir/node$i.err
tmpdir=$dir/tmp
port=$(sql_port "$i")
bind-address=127.0.0.1
skip-name-resolve
binlog_format=ROW
default_storage_engine=InnoDB
innodb_autoinc_lock_mode=2
innodb_buffer_pool_size=16M
innodb_log_file_size=8M
innodb_flush_log_at_trx_commit=2
wsrep_on=ON
wsrep_provider=$provider
wsrep_cluster_name=qxtest
wsrep_cluster_address=gcomm://$(
    IFS=,
    echo "${addresses[*]}"
  )
wsrep_node_address=127.0.0.1:$gp
wsrep_node_name=node$i
wsrep_provider_options="gmcast.listen_addr=tcp://127.0.0.1:$gp;ist.recv_addr=127.0.0.1:$((gp + 1));gcache.size=16M"
wsrep_sst_method=rsync
wsrep_sst_receive_address=127.0.0.1:$((gp + 2))
EOF
}

# Waits until node $1, started as process $2, is Synced (at most 90 s: a joiner copies the first
# node's data first).
wait_synced() {
  local i=$1 launcher=$2 n
  for ((n = 0; n < 900; n++)); do
    if ! kill -0 "$launcher" 2>/dev/null; then
      echo "cluster: node $i stopped while starting; its log: $dir/node$i.err" >&2
      tail -20 "$dir/node$i.err" >&2 || true
      return 1
    fi
    [[ $(status_of "$i" wsrep_local_state_comment) == Synced ]] && return 0
    sleep 0.1
  done
  echo "cluster: node $i not Synced after 90 s; its log: $dir/node$i.err" >&2
  return 1
}

start_node() {
  local i=$1
  shift
  running "$i" && return 0
  write_config "$i"
  as_user /usr/sbin/mariadbd --defaults-file="$dir/node$i.cnf" "$@" >/dev/null 2>&1 &
  wait_synced "$i" $!
}

start() {
  command -v mariadbd >/dev/null || [[ -x /usr/sbin/mariadbd ]] || {
    echo "cluster: mariadb-server and galera-4 are not installed (dev/setup.sh installs them)" >&2
    exit 1
  }
  local fresh=0
  if [[ ! -d $(node_dir 1)/mysql ]]; then
    fresh=1
    # A temporary folder of the cluster's own: another server's clean-up of /tmp must not take
    # the files of this one's temporary tables.
    mkdir -p "$dir/tmp"
    chmod 0755 "$dir"
    [[ $(id -u) == 0 ]] && chown "$run_user" "$dir" "$dir/tmp"
    as_user mariadb-install-db --no-defaults --datadir="$(node_dir 1)" --user="$run_user" \
      --tmpdir="$dir/tmp" \
      --auth-root-authentication-method=socket --auth-root-socket-user="$(id -un)" \
      --skip-test-db >"$dir/install.log" 2>&1 || {
      cat "$dir/install.log" >&2
      exit 1
    }
  fi
  local i
  # The first node founds the cluster when none of the nodes runs; the others join it.
  if ! running 1; then
    local others=0
    for ((i = 2; i <= nodes; i++)); do running "$i" && others=1; done
    if [[ $others == 0 ]]; then
      # After a clean stop the first node's state says it may found the cluster again.
      [[ -f $(node_dir 1)/grastate.dat ]] && sed -i 's/^safe_to_bootstrap: 0/safe_to_bootstrap: 1/' "$(node_dir 1)/grastate.dat"
      start_node 1 --wsrep-new-cluster
    else
      start_node 1
    fi
  fi
  local password=
  if [[ $fresh == 1 ]]; then
    password=${QX_PASSWORD:-$(openssl rand -base64 18 | tr -d '/+=')}
    # The password goes to the server on the client's standard input, never on a command line,
    # as an SQL string whatever it holds.
    local quoted=${password//\\/\\\\}
    quoted=${quoted//\'/\'\'}
    mariadb --no-defaults -uroot --socket="$(socket 1)" <<EOF
CREATE DATABASE bench;
CREATE USER 'tester'@'127.0.0.1' IDENTIFIED BY '$quoted';
GRANT ALL ON bench.* TO 'tester'@'127.0.0.1';
GRANT PROCESS ON *.* TO 'tester'@'127.0.0.1';
EOF
  fi
  for ((i = 2; i <= nodes; i++)); do
    mkdir -p "$(node_dir "$i")"
    [[ $(id -u) == 0 ]] && chown "$run_user" "$(node_dir "$i")"
    start_node "$i"
  done
  local hosts=()
  for ((i = 1; i <= nodes; i++)); do hosts+=("127.0.0.1:$(sql_port "$i")"); done
  local list
  list=$(
    IFS=,
    echo "${hosts[*]}"
  )
  echo "cluster: $nodes nodes Synced, size $(status_of 1 wsrep_cluster_size): $list"
  echo "  login: user tester, database bench (data in $dir)"
  if [[ -n $password ]]; then
    [[ -n ${QX_PASSWORD:-} ]] && echo "  password: QX_PASSWORD" || echo "  password: $password"
  fi
  echo "  QX_PASSWORD=... qxbench --server-type mariadb -h $list -U tester -c 3 bench"
}

stop() {
  local i pid n
  # Joiners first, the first node last: the last one to stop may found the cluster again.
  for ((i = nodes; i >= 1; i--)); do
    running "$i" || continue
    pid=$(cat "$(pid_file "$i")")
    kill -TERM "$pid"
    for ((n = 0; n < 600; n++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      echo "cluster: node $i did not stop within 60 s; killed" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  echo "cluster: stopped"
}

status() {
  local i state
  for ((i = 1; i <= nodes; i++)); do
    if running "$i"; then
      state="$(status_of "$i" wsrep_cluster_status) $(status_of "$i" wsrep_local_state_comment), size $(status_of "$i" wsrep_cluster_size)"
      echo "node $i 127.0.0.1:$(sql_port "$i") pid $(cat "$(pid_file "$i")"): $state"
    else
      echo "node $i 127.0.0.1:$(sql_port "$i"): not running"
    fi
  done
}

case ${1:-} in
  start) start ;;
  stop) stop ;;
  status) status ;;
  remove)
    stop
    rm -rf "$dir"
    ;;
  *)
    echo "usage: dev/cluster.sh start|status|stop|remove" >&2
    exit 2
    ;;
esac
