#!/usr/bin/env bash
# The proof of the Debian package: that this machine's apt would install it, that lintian finds
# no error in it, and that the programs work from where it installs them. It is installed with
# dpkg --root into a fresh, empty root of its own (a dpkg database of its own, no container, this
# machine's packages untouched); its programs run from that root on this machine's libraries:
#   - qxdb init and qxdb serve, as an ordinary user when the test runs as root, on a free
#     loopback port with a scratch data directory, then qxbench -c 1 against it, its diagnostic
#     messages caught by qxlogview;
#   - qxtest under an Xvfb of its own, its window found and its caption read with xdotool;
#   - each manual page rendered by man -l without a warning, naming every option of the
#     program's --help, which each program prints with no display at all (qxtest too);
# and then dpkg --root removes it and leaves no file behind.
#
#   packaging/install_test.sh PACKAGE.deb
set -euo pipefail

deb=$(realpath "$1")
version=$(dpkg-deb --field "$deb" Version)
work=$(mktemp -d -t qxtest-install.XXXXXX)
root=$work/root
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "install test: $*" >&2
  exit 1
}
step() { echo "-- $*"; }
free_port() {  # a port on 127.0.0.1 that nothing listens on now ($1: tcp or udp)
  python3 -c 'import socket,sys
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM if sys.argv[1] == "tcp" else socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' "$1"
}

step "apt would install it here (simulated)"
apt-get --simulate install "$deb" | grep -q "^Inst qxtest " || fail "apt cannot install $deb"

step "lintian"
lintian_user=()  # lintian advises against running as root
[ "$(id -u)" -ne 0 ] || lintian_user=(runuser -u nobody --)
"${lintian_user[@]}" lintian --display-info --fail-on error "$deb" ||
  fail "lintian reports an error"

step "install into a fresh root with dpkg --root ($root)"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
# The root has none of the dependencies (this machine has them: checked by apt above), and no
# maintainer script needs running.
not_root=()
[ "$(id -u)" -eq 0 ] || not_root=(--force-not-root)
# Its own log too: nothing of this machine's dpkg is written.
dpkg_root=(dpkg --root="$root" --log="$work/dpkg-root.log" --force-script-chrootless
  "${not_root[@]}")
"${dpkg_root[@]}" --force-depends --install "$deb" >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; fail "dpkg --root --install failed"; }
bin=$root/usr/bin
for program in qxtest qxdb qxsql qxbench qxlogview; do
  [ -x "$bin/$program" ] || fail "$program is not installed in /usr/bin"
  [ -f "$root/usr/share/man/man1/$program.1.gz" ] || fail "$program has no manual page"
done
for doc in report protocol; do  # the documents --help and the manual pages cite
  zgrep -q "^# " "$root/usr/share/doc/qxtest/$doc.md.gz" || fail "no $doc.md.gz in /usr/share/doc/qxtest"
done
grep -qx "Exec=qxtest" "$root/usr/share/applications/qxtest.desktop" || fail "desktop entry"
[ -f "$root/usr/share/icons/hicolor/scalable/apps/qxtest.svg" ] || fail "no icon"
if grep -rl -e "$(realpath "$(dirname "$0")/..")" "$root/usr"; then
  fail "installed files name the source or build tree"
fi

step "the manual pages render and agree with --help"
for program in qxtest qxdb qxsql qxbench qxlogview; do
  page=$root/usr/share/man/man1/$program.1.gz
  MANWIDTH=100 man --warnings -l "$page" >"$work/$program.txt" 2>"$work/$program.err" ||
    fail "man -l $program failed: $(cat "$work/$program.err")"
  [ ! -s "$work/$program.err" ] || fail "man -l $program warns: $(cat "$work/$program.err")"
  for section in NAME SYNOPSIS DESCRIPTION ENVIRONMENT "EXIT STATUS"; do
    grep -q "^$section" "$work/$program.txt" || fail "the page of $program has no $section"
  done
  no_display=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM)
  "${no_display[@]}" "$bin/$program" --version | grep -qx "$program $version" ||
    fail "$program --version"
  "${no_display[@]}" "$bin/$program" --help >"$work/$program.help" ||
    fail "$program --help failed with no display"
  for option in $(grep -o -e '--[a-z][a-z-]*' "$work/$program.help" | sort -u); do
    grep -q -e "$option" "$work/$program.txt" || fail "the page of $program lacks $option"
  done
done

step "qxdb init and serve, qxbench -c 1, from the installed programs"
run_as=()
data_parent=$work
if [ "$(id -u)" -eq 0 ]; then
  # Proves qxdb needs no root: it runs as nobody, in a directory nobody owns.
  run_as=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
  data_parent=$work/nobody
  mkdir "$data_parent"
  chown nobody "$data_parent"
  chmod 755 "$work"
fi
data=$data_parent/data
password=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
port=$(free_port tcp)
QXDB_ADMIN_PASSWORD=$password "${run_as[@]}" "$bin/qxdb" init -D "$data" --alias Bench
"${run_as[@]}" "$bin/qxdb" serve -D "$data" --listen "127.0.0.1:$port" &
pids+=($!)
for _ in $(seq 1 100); do  # up to 10 s for the server to listen
  if QX_PASSWORD=$password "$bin/qxsql" -p "$port" -U Administrator -l >"$work/aliases" 2>/dev/null
  then break; fi
  sleep 0.1
done
grep -qx Bench "$work/aliases" || fail "the installed qxdb serves no alias Bench"
log_port=$(free_port udp)
"$bin/qxlogview" -p "$log_port" --count 1 >"$work/log" 2>"$work/log.err" &
viewer=$!
pids+=("$viewer")
QX_PASSWORD=$password QX_LOG_PORT=$log_port QX_RUNS="$work/runs.sqlite" \
  "$bin/qxbench" -p "$port" -U Administrator -c 1 --start-delay-ms 0 Bench >"$work/bench" ||
  { cat "$work/bench"; fail "the installed qxbench failed"; }
grep -qx "Outcome: completed" "$work/bench" ||
  { cat "$work/bench"; fail "qxbench did not complete"; }
grep -q "^Kept as run 1 in $work/runs.sqlite\$" "$work/bench" ||
  { cat "$work/bench"; fail "qxbench did not keep its run"; }
timeout 10 tail --pid="$viewer" -f /dev/null || fail "qxlogview received no message"
[ -s "$work/log" ] || fail "qxlogview printed nothing"

step "qxtest under Xvfb: its caption"
mkfifo "$work/display"
exec {displayfd}<>"$work/display"  # read and write: opening does not wait for Xvfb
Xvfb -displayfd "$displayfd" -nolisten tcp -screen 0 1280x1024x24 >"$work/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 30 -u "$displayfd" display || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=:$display
QX_LOG_PORT=$log_port QX_RUNS="$work/runs.sqlite" "$bin/qxtest" >"$work/qxtest.log" 2>&1 &
pids+=($!)
window=$(timeout 30 xdotool search --sync --onlyvisible --name '^QX Server Test' | head -n 1) ||
  fail "no window of the installed qxtest: $(cat "$work/qxtest.log")"
caption=$(xdotool getwindowname "$window")
[ "$caption" = "QX Server Test - Version $version" ] || fail "qxtest's caption is '$caption'"
echo "caption: $caption"
# The desktop matches the window to its menu entry by the window's class.
xdotool search --class '^qxtest$' | grep -qx "$window" || fail "qxtest's window class is not qxtest"

step "dpkg --root removes it without a trace"
"${dpkg_root[@]}" --remove qxtest >>"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; fail "dpkg --root --remove failed"; }
left=$(find "$root" -not -type d -not -path "$root/var/lib/dpkg/*")
[ -z "$left" ] || fail "files left after removal: $left"
echo "install test: passed"
