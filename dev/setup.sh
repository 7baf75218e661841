#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing the project needs,
# and generates the locale that the number-formatting tests use. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  qt6-base-dev qt6-charts-dev libqt6opengl6-dev qt6-qpa-plugins libgl1-mesa-dev
  libsqlite3-dev libasio-dev libssl-dev libfmt-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth fonts-dejavu-core locales xdotool imagemagick libx11-dev
  postgresql libpq-dev clang-14 libclang-rt-14-dev clang-format-14
  mariadb-server mariadb-client libmariadb-dev galera-4 rsync
  procps psmisc python3 faketime strace bc openssl
  dpkg-dev file lintian man-db
  chromium
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Form D of the diagnostic messages formats with the locale's separators; tests use en_GB.
if ! locale -a 2>/dev/null | grep -qi '^en_GB\.utf-\?8$'; then
  "${sudo_cmd[@]}" localedef -i en_GB -f UTF-8 en_GB.UTF-8
fi
echo "setup: all packages present"
